{
    n = gsub(/o/, "0")
    sub(/^/, "> ")
    print n, $0
}
