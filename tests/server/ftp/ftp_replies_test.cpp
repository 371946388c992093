// FTP reply lines byte for byte: numbered replies, composed replies, the greeting with
// banner lines and the login-message lines.
#include "server/ftp/ftp_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/config_model.h"

namespace ornix {
namespace {

// Sizes the string to everything queued, then shrinks it to the count takeQueueBytes reports, so a
// short take leaves no trailing NUL bytes; the queue ends empty when all of it is taken.
std::string drain(ChunkQueue* queue) {
  std::string bytes(static_cast<size_t>(queue->total), '\0');
  bytes.resize(static_cast<size_t>(takeQueueBytes(queue, bytes.data(), queue->total)));
  return bytes;
}

TEST(FtpReplies, EveryNumberedReplyIsExact) {
  // Indexed by reply number, so slot 0 is never read; an empty string marks a number that queues
  // nothing.
  const char* expected[kFtpReplyCount + 1] = {
      nullptr,
      "530 Not logged in\r\n",
      "331 User name okay, need password\r\n",
      "503 Send USER first, before sending PASS\r\n",
      "",
      "230 User logged in, proceed\r\n",
      "502 Command not implemented\r\n",
      "500 Syntax error, command unrecognized\r\n",
      "",
      "550 Path does not exist or is inaccessible\r\n",
      "200 Command okay\r\n",
      "501 Syntax error in parameters or arguments\r\n",
      "450 Requested file action not taken: Select PASV or PORT first\r\n",
      "550 File does not exist or is inaccessible\r\n",
      "550 Permissions not sufficient to store file\r\n",
      "221 Service closing control connection\r\n",
      "550 Permissions not sufficient for renaming\r\n",
      "350 Requested file action pending further information\r\n",
      "550 Permissions not sufficient for delete\r\n",
      "550 Permissions not sufficient to create folder\r\n",
      "234 AUTH command accepted. Setting up SSL/TLS connection\r\n",
      "504 Unknown security protocol\r\n",
      "534 AUTH command has been disabled for this account\r\n",
      "200 PBSZ Command accepted. Protection buffer set to 0\r\n",
      "501 PBSZ Command contains unsupported argument\r\n",
      "503 Send PBSZ first, before sending PROT\r\n",
      "200 PROT Command accepted\r\n",
      "534 PROT command has been disabled for this account\r\n",
      "504 PROT Command contains unsupported argument\r\n",
      "503 Send AUTH first. Only secure connections accepted\r\n",
      "550 Could not determine file size\r\n",
      "550 Could not determine file modification time\r\n",
  };
  // One queue serves every reply, which works because drain empties it after each.
  ChunkQueue queue;
  for (int reply = 1; reply <= kFtpReplyCount; ++reply) {
    // The return is 0 whether or not the number queues a line.
    EXPECT_EQ(sendFtpReply(reply, &queue), 0);
    EXPECT_EQ(drain(&queue), expected[reply]) << "reply " << reply;
  }
  // Numbers outside the table (0, negatives, 32, which is one past its last slot, and 1000) still
  // return 0 and add no bytes.
  for (int outside : {0, -1, 32, 1000}) {
    EXPECT_EQ(sendFtpReply(outside, &queue), 0);
    EXPECT_EQ(queue.total, 0) << outside;
  }
}

TEST(FtpReplies, ComposedRepliesFillTheirText) {
  ChunkQueue queue;
  // Each line is the code, a blank, the message text and CR LF; the five lines queue back to back
  // and are checked as one string.
  appendFtpMessageReply(&queue, "150", FtpMsgFileStatusOk);
  appendFtpMessageReply(&queue, "226", FtpMsgClosingData);
  appendFtpMessageReply(&queue, "426", FtpMsgTransferAborted);
  appendFtpMessageReply(&queue, "550", FtpMsgActionNotTaken);
  appendFtpMessageReply(&queue, "200", FtpMsgFileTimeSet);
  EXPECT_EQ(drain(&queue),
            "150 File status okay; about to open data connection\r\n226 Closing data connection\r\n"
            "426 Connection closed; transfer aborted\r\n550 Requested action not taken\r\n200 File time set\r\n");

  // The quoted text goes where the message puts it: after the words for 250, but right after the
  // code for 257, as in "257 \"/\" is current path". The blank in "/a b" is kept as it is.
  appendFtpTextReply(&queue, "250", FtpMsgPathChanged, "/sub");
  appendFtpTextReply(&queue, "250", FtpMsgRenamed, "/b.txt");
  appendFtpTextReply(&queue, "250", FtpMsgDeleted, "/a b");
  appendFtpTextReply(&queue, "257", FtpMsgCurrentPath, "/");
  appendFtpTextReply(&queue, "257", FtpMsgCreated, "/new");
  EXPECT_EQ(drain(&queue),
            "250 Path changed to \"/sub\"\r\n250 Renamed to \"/b.txt\"\r\n250 Deleted \"/a b\"\r\n"
            "257 \"/\" is current path\r\n257 \"/new\" created\r\n");

  // A text far longer than any field goes out whole; a "%" in it is not a format.
  std::string longText = "/" + std::string(3000, 'x') + "%s%d";
  appendFtpTextReply(&queue, "257", FtpMsgCurrentPath, longText.c_str());
  EXPECT_EQ(drain(&queue), "257 \"" + longText + "\" is current path\r\n");

  // The dots of the address become commas, and port 10001 is split into its high and low bytes:
  // 10001 = 39 * 256 + 17.
  appendFtpPassiveReply(&queue, "192.168.0.5", 10001);
  EXPECT_EQ(drain(&queue), "227 Entering Passive Mode (192,168,0,5,39,17)\r\n");
}

TEST(FtpReplies, GreetingCarriesTheMastersBannerLines) {
  DomainRoot root;
  Domain* master = addDomain(&root, "main", 1, "", 21, ProtocolFtp);
  // The slave sets isSlave and points at the master, so its greeting is expected to come from the
  // master's banner.
  Domain* slave = addDomain(&root, "slave", 1, "", 990, ProtocolFtpsImplicit);
  slave->isSlave = 1;
  slave->master = master;
  ChunkQueue queue;

  appendFtpGreeting(&queue, master);
  // With no banner lines, the greeting is the header line and then the closing "220" line, which
  // has two blanks.
  EXPECT_EQ(drain(&queue), "220- Ornix Velmora Service (Version 4)\r\n220  \r\n");

  // Lines ended by CR LF and by a lone LF both come out as "220- " lines ending in CR LF.
  const char banner[] = "Welcome\r\nSecond line\nLast\r\n";
  appendDomainMessage(master, banner, static_cast<int>(sizeof banner - 1));
  std::string longLine = std::string(1500, 'L') + "\r\n";  // sits in two blocks, so goes out as two lines
  appendDomainMessage(master, longLine.c_str(), static_cast<int>(longLine.size()));
  // The 1500 L bytes come out as two lines, 1024 + 476, matching the block split noted above.
  const std::string expected = "220- Ornix Velmora Service (Version 4)\r\n220- Welcome\r\n220- Second line\r\n" +
                               std::string("220- Last\r\n220- ") + std::string(1024, 'L') + "\r\n220- " +
                               std::string(476, 'L') + "\r\n220  \r\n";
  // The slave has no banner of its own, yet it gets exactly the master's greeting.
  for (Domain* domain : {master, slave}) {
    appendFtpGreeting(&queue, domain);
    EXPECT_EQ(drain(&queue), expected) << domain->name;
  }
  // A null domain queues nothing.
  appendDomainMessageLines(&queue, nullptr, "220- ", 5, "\r\n", 2);
  EXPECT_EQ(queue.total, 0);
}

TEST(FtpReplies, LoginMessageLines) {
  Account account;
  ChunkQueue queue;
  // An account with no message and a null account both queue nothing.
  appendAccountMessageLines(&queue, &account, "230- ", 5, "\r\n", 2);
  appendAccountMessageLines(&queue, nullptr, "230- ", 5, "\r\n", 2);
  EXPECT_EQ(queue.total, 0);

  const char message[] = "Hello bob\nQuota 1 GB";
  // A lone LF splits the message, and the last line has no line end of its own; each line still
  // gets the prefix and CR LF, ahead of the logged-in reply.
  appendAccountMessage(&account, message, static_cast<int>(sizeof message - 1));
  appendAccountMessageLines(&queue, &account, "230- ", 5, "\r\n", 2);
  sendFtpReply(FtpReplyLoggedIn, &queue);
  EXPECT_EQ(drain(&queue), "230- Hello bob\r\n230- Quota 1 GB\r\n230 User logged in, proceed\r\n");
}

}  // namespace
}  // namespace ornix
