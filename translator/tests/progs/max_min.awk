NR == 1 { max = $2 + 0; min = $2 + 0 }
{
    if ($2 + 0 > max) max = $2 + 0
    if ($2 + 0 < min) min = $2 + 0
}
END { print "max", max, "min", min }
