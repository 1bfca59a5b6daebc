BEGIN {
    "echo from a command" | getline msg
    print "got:", msg
}
