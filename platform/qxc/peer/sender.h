// Host-to-host requests inside one cluster.
//
// `Sender` runs one web-API request on one host of the cluster: it finds the
// host's address in the host's record of the cluster store (category Host,
// members `ip` and `https_port`), posts the request over member TLS
// (sender_tls.h: this host's member certificate, the called host's
// verified against the cluster CA; never plain HTTP) to that host's
// /webapi/entry.cgi with the cluster credential of this host
// (<root>/etc/talvenor/cluster.key) and gives the answer as a
// `UlvoDRCore::Response`. Nothing is thrown: a host that cannot be found or
// reached, a missing credential or an answer that is not an envelope come
// back as a failed response whose code says which (codes below). Each
// request carries an id of its own (header X-Talvenor-Request), which the
// called host logs with the request and with its failure; every failed
// answer is logged once, by the sender (or MultiResponse::logBadResponse),
// as "<api>.<method> on host [<id>] failed: <code> <reason> (request <id>)",
// never with the request's parameters.
//
// `MultiSender` sends to several hosts at once (one thread per host) and
// gives a `MultiResponse` once every host has answered or failed.
//
// `WebapiFunctor` is a sender bound to one API name and version.
//
// Thread safety: a Sender, MultiSender or WebapiFunctor object belongs to
// one thread at a time; separate objects may send from many threads at once.
// A MultiResponse is a plain value.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "drcore/request.h"
#include "sitelink/sender.h"

namespace UlvoQXC {

// The cluster credential of this host (<root>/etc/talvenor/cluster.key,
// read with root ids, trailing white space dropped); "" when there is none
// or it holds a character that could not travel in a header.
std::string ClusterKey();

// Codes of the failures the senders record themselves (a remote host's own
// error codes pass through unchanged).
enum SenderErr : int {
  kSenderBadRequest = 401,    // request not valid, or the sender aims at no host
  kSenderUnknownHost = 404,   // no usable Host record (or the store cannot be read)
  kSenderUnreachable = 500,   // no answer: connection refused, host down, time-out
  kSenderBadAnswer = 519,     // an HTTP answer that is not a web-API envelope
  kSenderNoCredential = 520,  // this host has no cluster credential
};

class MultiSender;

class Sender : public UlvoDRNode::BaseSender {
 public:
  // Aimed at no host: process answers kSenderBadRequest until setHost.
  Sender() = default;
  explicit Sender(const std::string& host_id) { setHost(host_id); }
  ~Sender() override = default;
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;

  // A sender aimed at this host: its own Host record, or 127.0.0.1 and the
  // https_port of the host settings when the record is absent.
  static Sender localhost();

  // Aims the sender at the host with this id (an empty id aims at none).
  void setHost(const std::string& host_id);
  // Aims the sender at the host with this id at the address of `record`
  // (its Host record as kept earlier: "ip", "https_port"), without reading
  // the store: for a host whose own store member is not running.
  void setHostRecord(const std::string& host_id, const Json::Value& record);
  // The host id aimed at ("" for none or for localhost()).
  const std::string& getHost() const { return host_; }
  bool isLocalhost() const { return local_; }

  // True when aimed at a host.
  bool isValid() const override { return local_ || !host_.empty(); }

  // The connection of the aimed host for the site link's credential calls:
  // protocol "member" (member TLS, never plain HTTP), its record's ip and
  // https_port; the default (not valid) record, logged, when it cannot be
  // found or records no https_port.
  UlvoDRNode::Conn getConn();

  // The address and HTTPS port of the aimed host, for a transfer of the
  // caller's own over member TLS (MemberTlsSetup); false with a reason.
  bool memberAddress(std::string* ip, long long* port, std::string* why);

  // A temporary login session ("ULVO.DR.Node.Session" "temp_create", five
  // minutes) of the cluster credential's user on the aimed host, for a
  // credential of this host toward it; "" when it cannot be had. A secret:
  // never log it.
  std::string getSession();

  // Runs the request on the host and waits for the answer, at most the
  // request's time-out. Always gives a valid response; a failure of this
  // sender carries one of the SenderErr codes and {"reason", "host"}.
  UlvoDRCore::Response process(const UlvoDRCore::Request& request) override;

  // The id of the last request process sent ("" before any).
  const std::string& requestId() const { return request_id_; }

 private:
  friend class MultiSender;

  // Loads the Host record of the aimed host into record_ (for localhost()
  // without a record: 127.0.0.1 and the http_port setting); false with
  // `err` set when there is none.
  bool Resolve(UlvoDRCore::Response* err);

  std::string host_;
  bool local_ = false;
  bool quiet_ = false;  // MultiSender logs failures through logBadResponse
  // The resolved Host record of the last process call.
  Json::Value record_;
  // The record setHostRecord gave (null: read the store).
  Json::Value preset_;
  std::string request_id_;
};

// The reason of failed answer `resp` for a log line: its errors' "reason",
// else its errors (secrets masked), shortened.
std::string SenderFailureReason(const UlvoDRCore::Response& resp);
// Logs the failure of `request` on `host` with its id (see Sender).
void SenderLogFailure(const UlvoDRCore::Request& request, const UlvoDRCore::Response& resp,
                      const std::string& host, const std::string& request_id);

// The replies of one MultiSender::process.
class MultiResponse {
 public:
  MultiResponse() = default;
  MultiResponse(const MultiResponse&) = default;
  MultiResponse& operator=(const MultiResponse&) = default;
  // Takes over the flag and both maps; the source's maps are left empty.
  MultiResponse(MultiResponse&& other) noexcept { *this = std::move(other); }
  MultiResponse& operator=(MultiResponse&& other) noexcept;

  // True when every addressed host answered with success (and, for
  // allHosts(), the host list could be read).
  bool isSuccess() const { return success_; }
  bool isAllSuccess() const { return success_; }

  // Logs each failed host's answer as the Sender logs one (with the id of
  // the request sent there), never the request's parameters.
  void logBadResponse() const;

  // The ids of the hosts that were addressed, in ascending order.
  std::vector<std::string> getHostList() const;
  // The answer of one host; an empty (not valid, not success) response for
  // a host that was not addressed.
  UlvoDRCore::Response getResponse(const std::string& host) const;
  // The request sent to one host; an empty request when none.
  UlvoDRCore::Request getRequest(const std::string& host) const;

  // Records one host's exchange (used by MultiSender), with the id of the
  // request sent.
  void add(const std::string& host, const UlvoDRCore::Request& request,
           const UlvoDRCore::Response& response, const std::string& request_id = "");
  // The id of the request sent to one host ("" when none).
  std::string getRequestId(const std::string& host) const {
    auto it = request_ids_.find(host);
    return it == request_ids_.end() ? "" : it->second;
  }
  void setFailed() { success_ = false; }

 private:
  bool success_ = true;
  std::map<std::string, UlvoDRCore::Request> requests_;
  std::map<std::string, UlvoDRCore::Response> responses_;
  std::map<std::string, std::string> request_ids_;
};

class MultiSender {
 public:
  // Addresses no host until addHostRequest.
  MultiSender() = default;
  // Addresses these hosts (duplicates count once).
  explicit MultiSender(const std::vector<std::string>& hosts);
  // Addresses every host of the cluster store's Host category. When the
  // category cannot be read, process gives a reply whose flag is false.
  static MultiSender allHosts();

  // Sets the request for one host (a later request for the same host
  // replaces the earlier) and addresses that host.
  void addHostRequest(const std::string& host, const UlvoDRCore::Request& request);

  // Sends each request of addHostRequest to its host; hosts without a
  // request are not contacted.
  MultiResponse process();
  // Sends `request` to every addressed host.
  MultiResponse process(const UlvoDRCore::Request& request);

  // The addressed hosts, in ascending order.
  std::vector<std::string> getHostList() const;

 private:
  MultiResponse Run(const std::map<std::string, UlvoDRCore::Request>& work) const;

  std::vector<std::string> hosts_;
  std::map<std::string, UlvoDRCore::Request> requests_;
  bool list_failed_ = false;
};

// A sender bound to one API name and version. Every call builds a fresh
// request: only that call's method and parameters are sent.
class WebapiFunctor {
 public:
  WebapiFunctor(const std::string& api, int version) : api_(api), version_(version) {}
  virtual ~WebapiFunctor() = default;

  // Sends `method` with `params` to `host` (empty: this host) and replaces
  // `response` with the answer. Non-empty parameters that are not a JSON
  // object are refused with kSenderBadRequest, nothing sent.
  void operator()(const std::string& method, const Json::Value& params,
                  UlvoDRCore::Response& response, const std::string& host = "");

  void setAPI(const std::string& api) { api_ = api; }
  void setVersion(int version) { version_ = version; }
  const std::string& getAPI() const { return api_; }
  int getVersion() const { return version_; }
  // Empties the last request.
  void clear() { request_.clear(); }
  UlvoDRCore::Request& request() { return request_; }

 private:
  Sender sender_;
  UlvoDRCore::Request request_;
  std::string api_;
  int version_;
};

}  // namespace UlvoQXC
