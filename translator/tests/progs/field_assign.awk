{ $2 = "X"; print }
