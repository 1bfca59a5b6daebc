BEGIN {
    while ((getline line < "getline_file-names") > 0)
        name[++n] = line
}
{ print $1, name[$1] }
