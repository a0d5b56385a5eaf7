# Debian's mecab-ipadic dictionary: the demo's words.
packages mecab-ipadic
