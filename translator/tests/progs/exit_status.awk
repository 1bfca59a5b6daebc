{ print }
NR == 2 { exit 3 }
END { print "end after", NR }
