{ seen[$1] = 1 }
END {
    delete seen["b"]
    if ("a" in seen) print "a present"
    if ("b" in seen) print "b present"
    else print "b deleted"
}
