FNR == 1 { print "start of file", ++files }
{ print FNR, NR, $0 }
