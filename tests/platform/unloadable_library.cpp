// Nothing: a library that only stands in for another one by its file name.
