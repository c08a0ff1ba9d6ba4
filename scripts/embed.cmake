# Turns a text file into a C++ raw string literal include: IN -> OUT.
file(READ ${IN} content)
file(WRITE ${OUT} "R\"twcss(${content})twcss\"\n")
