length($0) > 20 { print NR ": " $0 }
