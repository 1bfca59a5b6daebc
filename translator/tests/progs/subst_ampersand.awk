{ gsub(/[aeiou]/, "<&>"); print }
