$1 == $2 { print "same:", $1 }
$1 != $2 { print "differ:", $1, $2 }
