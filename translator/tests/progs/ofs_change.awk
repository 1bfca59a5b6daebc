BEGIN { OFS = "-" }
{ $1 = $1; print; print $1, $2 }
