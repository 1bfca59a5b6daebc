{
    n = split($0, parts, ",")
    printf "%d parts, first %s, last %s\n", n, parts[1], parts[n]
    print substr($0, 2, 4), index($0, "b")
    if (match($0, /[0-9]+/))
        print "number at", RSTART, "length", RLENGTH
}
