function fill(arr, n,    i) {
    for (i = 1; i <= n; i++)
        arr[i] = i * i
}
function total(arr, n,    i, s) {
    s = 0
    for (i = 1; i <= n; i++)
        s += arr[i]
    return s
}
{ fill(sq, $1); print $1, total(sq, $1) }
