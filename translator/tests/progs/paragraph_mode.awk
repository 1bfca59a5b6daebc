BEGIN { RS = "" }
{ print NR ": " $1 }
