function fact(n) {
    if (n <= 1) return 1
    return n * fact(n - 1)
}
function fib(n) { return (n < 2) ? n : fib(n - 1) + fib(n - 2) }
{ print $1, fact($1), fib($1) }
