INIVER+!~*#$
4
DOMOPT+!~*#$
Main
127.0.0.1
2121
14
1
1
0
12
HelloBigworld
DOMKEY+!~*#$
21
/etc/ornix/host.pem
pass phrase
BLKLIST+!~*#$
10.*
ALWLIST+!~*#$
127.0.0.*
ANONACCT+!~*#$



/srv/ftp/
Anon

0
0
600
5
1

ANONACCPATH+!~*#$
/srv/ftp
44
REGACCT+!~*#$

Ann
00000000000000000000000000000000000000005613607c48c13d95faf361816db0663273459c68
\home\ann\
Hi Ann

a
ff
300
3
1
/keys/ann.pub
ACCPATH+!~*#$
/home/ann
44
ACCPATH+!~*#$
/home/ann/in
66
REGACCT+!~*#$

ANN
x
/other
dup





0

ACCPATH+!~*#$
/home/ann/in/../x/./y//
7
SLVDOMOPT+!~*#$
Main SSH

2222
12
1
DOMOPT+!~*#$
Web
::1
8080
19
1
0
2
11

DOMOPT+!~*#$
Telnet

2323
16
1
