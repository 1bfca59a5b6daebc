{
    n = $1 + 0
    steps = 0
    while (n != 1) {
        if (n % 2 == 0) n = n / 2
        else n = 3 * n + 1
        steps++
    }
    print $1, steps
    i = 0
    do i++; while (i < 3);
    print "do ran", i
}
