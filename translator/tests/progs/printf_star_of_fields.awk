{ printf("%s=%s;", $1, $2) } END { printf "\n" }
