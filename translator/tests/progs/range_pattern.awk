/begin/,/end/ { print NR, $0 }
