# The tenth field: the record is split into ten scalars by a line too long
# for one line, which must not break inside its separator string ' '.
{ print $10 }
{ print $1 "-" $10, $5 }
