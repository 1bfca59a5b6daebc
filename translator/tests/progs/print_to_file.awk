{ print $1 > "out.tmp" }
END {
    close("out.tmp")
    while ((getline line < "out.tmp") > 0)
        print "read back:", line
}
