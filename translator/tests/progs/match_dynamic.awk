BEGIN { pat = "^[0-9]+$" }
$1 ~ pat { print "number:", $1 }
$1 !~ pat { print "word:", $1 }
