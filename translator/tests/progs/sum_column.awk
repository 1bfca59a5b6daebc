{ s += $2 }
END { print "total", s }
