#pragma once
// Connections waiting for a handshake worker, served fairly between client
// addresses: take() goes round the addresses with connections waiting, one
// connection of each in turn, and skips an address whose connections hold
// perAddress workers already. So however many connections one address
// keeps in its handshakes, the others' logins are taken in turn.
//
// A connection whose next step is its login check is held back further:
// an address has one login checked at a time (so that a burst of guesses
// is slowed by the failures among it), and the logins naming one account
// hold at most perAccount workers, so that an account whose checks are
// slow (its database stalls) cannot take the workers other accounts'
// logins need.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::rpc {

class ServerConnection;

class LoginQueue {
 public:
  // A connection taken, with what it holds until done().
  struct Turn {
    std::shared_ptr<ServerConnection> connection;
    std::string address;
    std::string account;  // of a login check naming an account, else empty
    bool checksLogin = false;
  };

  LoginQueue(std::size_t perAddress, std::size_t perAccount);

  // Queues a connection behind those of its address. Whether its next
  // step is the login check, and the account it names, are read now.
  void push(std::shared_ptr<ServerConnection> connection);
  // The next connection to serve, waiting for one; no connection after
  // shutdown(). The caller calls done() with the turn once it has served
  // it.
  Turn take();
  void done(const Turn& turn);
  // Ends every take(), now and later.
  void shutdown();
  // Takes out the connections still waiting.
  std::vector<std::shared_ptr<ServerConnection>> drain();
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::shared_ptr<ServerConnection> connection;
    std::string account;
    bool checksLogin = false;
  };
  struct Line {
    std::deque<Waiting> waiting;
    std::size_t served = 0;    // connections of the address in a worker now
    std::size_t checking = 0;  // of those, login checks
  };

  bool mayTake(const Line& line) const;

  const std::size_t perAddress_;
  const std::size_t perAccount_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool shutDown_ = false;
  std::size_t waitingCount_ = 0;
  std::unordered_map<std::string, Line> lines_;
  std::unordered_map<std::string, std::size_t> accountsChecking_;
  std::deque<std::string> turns_;  // addresses with connections waiting, in turn order
};

}  // namespace ostrel::rpc
