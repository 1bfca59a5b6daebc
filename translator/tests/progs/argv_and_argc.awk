BEGIN { print ARGC; print ARGV[1] }
{ n++ }
END { print n, FILENAME }
