BEGIN {
    for (i = 1; i <= 5; i++)
        s = s i
    print s
    print 2 ^ 10, 7 % 3, int(7 / 2)
}
