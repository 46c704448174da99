// QCNAContext: how the net agent's request managers (HTTP requests, proxy
// streams, configuration requests) reach the agent. The agent core
// implements it and hands it to each manager when it constructs it.
//
// Thread rule: every operation is called on the agent task "ag"; nothing is
// locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_CONTEXT_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/na_records.h"

class QCNAContext {
 public:
  // In AgentDispatchSucceed and AgentDisconnected: starts a new connection;
  // otherwise nothing.
  virtual void RequestConnect() = 0;
  // true: every connection is released, the state becomes
  // AgentDisconnected and RequestConnect follows; false: in AgentConnected a
  // further connection is started beside the existing ones.
  virtual void Reconnect(bool clear_old_connection) = 0;
  // Whether every connection's link is full: false at the first that is not
  // (error 0); true when at least one is full and none is not; false with no
  // connection. A connection without a connected link sets `error` and is
  // skipped.
  virtual bool IsAllLinkFull(int& error) = 0;
  // In AgentConnecting, when no manager has a pending request: stops every
  // connection.
  virtual void DisconnectIfIdle() = 0;
  virtual AgentState GetState() = 0;
  // A stream of the first connection whose link is not full (a reused one
  // where the link keeps them), with that connection's node address and
  // link id; null with `error` set when none gives one. The stream is held
  // by its link.
  virtual std::shared_ptr<QCLinkStream> GetStream(int& error, std::string& ip, int& port,
                                                  uint64_t& link_id) = 0;
  // As GetStream, always a new stream.
  virtual std::shared_ptr<QCLinkStream> CreateStream(int& error, std::string& ip, int& port,
                                                     uint64_t& link_id) = 0;
  // The dispatch result's httpstick for kind 1, its tcpstick otherwise.
  virtual std::string GetStick(int kind) = 0;
  virtual QCNAAppInfo GetAppInfo() = 0;
  virtual VEXO::BASE::CVexoQueueRunner* GetQueueRunner() = 0;
  virtual CVEXOTaskBase* GetTask() = 0;
  // Type 1: a redirect from the hub (new addresses and credentials; every
  // manager drops its link with 5500015). Type 2: the answer of a QUIC
  // address refresh. Other types: nothing.
  virtual void OnEventNetAgentAddressUpdate(int type, QCNADispatchInfoPtr info, uint32_t code,
                                            uint64_t start_ms) = 0;

 protected:
  ~QCNAContext() = default;
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_CONTEXT_H_
