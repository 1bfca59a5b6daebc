{ print NF, $NF, $(NF - 1) }
