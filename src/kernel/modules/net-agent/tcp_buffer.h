// QCTcpBuffer: the receive and send bytes of one TCP exchange, for the users
// that frame their own messages over a TCP socket (the name-service TCP
// client, the network detector).
//
// Thread rule: not locked; each user keeps it on one thread.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_TCP_BUFFER_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_TCP_BUFFER_H_

#include <string>

struct QCTcpBuffer {
  std::string recvBuffer;  // received, not yet consumed
  std::string sendBuffer;  // not yet sent

  // Empty the buffer and keep its storage.
  void ClearRecvBuffer() { recvBuffer.clear(); }
  void ClearSendBuffer() { sendBuffer.clear(); }
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_TCP_BUFFER_H_
