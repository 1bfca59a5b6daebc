{ print $1, ($1 % 2 == 0 ? "even" : "odd") }
