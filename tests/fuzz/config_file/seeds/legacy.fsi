SRVROPT+!~*#$
2121
REGACCT+!~*#$

bob
plain pw
/home/bob
