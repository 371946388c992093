INIVER+!~*#$
4
DOMOPT+!~*#$
Demo FTP
127.0.0.1
2121
15
1
0
1
12
Ornix Velmora demo server
DOMKEY+!~*#$
22
/run/certs/ftps_sslcert.pem

DOMKEY+!~*#$
23
/run/certs/ftps_sslcert.pem

ANONACCT+!~*#$



/run/ftproot


0
0
900
20
0

REGACCT+!~*#$

demo
00000000000000000000000000000000000000005613607c48c13d95faf361816db0663273459c68
/run/ftproot


0
0
900
20
1

ACCPATH+!~*#$
/run/ftproot
f7
SLVDOMOPT+!~*#$
Demo FTPS
127.0.0.1
9990
13
1
