# Fields one to twelve of records of every width up to past twelve, and of
# long records; the lines that split the record and print its fields are
# too long for one line and break only outside their strings.
{ print $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12 }
{ print $9 "|" $10 "|" $11 "|" $12 }
{ print "a constant long enough to pass the width of a line on its own, with spaces", $12 }
