# Records ending in blanks count only their words, as the field split does.
{ print NF ":" (NF ? $NF : "-") ":" $0 }
END { print NR }
