BEGIN { print "start"; exit 1 }
{ print "never" }
END { print "end", NR + 0 }
