{
    s = sprintf("%03d", $1)
    t = s "-" $2
    print t, length(t)
}
