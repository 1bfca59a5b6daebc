#!/usr/bin/awk -f
# report lines with a number in them
/[0-9]/ {   # has a digit
    print   # the whole line
}
