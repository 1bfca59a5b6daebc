NR % 2
