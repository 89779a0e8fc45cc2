// Bases for fakes of the session service and the session store in tests: every
// method answers an error that is base::ErrNotImplemented, with the text "not
// implemented: <Method>"; a method without a Result or Status answers an empty
// value (a void one does nothing). A fake derives from it and overrides only
// what its test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/session/session.h"

namespace tarnel::session {

// session::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  // The error converts into the Result, so ok() is false and there is no session to read. Every
  // method here is marked override, so a changed signature in Service stops this class from
  // compiling until it follows.
  base::Result<BackupSession> StartSession(const base::Context&, int64_t, const std::string&,
                                           const TriggerType&) override {
    return base::NotImplemented("StartSession");
  }
  // The arguments are unnamed and unread: the answer is the same for a known id, an unknown one or
  // an empty one.
  base::Status CompleteSession(const base::Context&, const std::string&, const BackupSession&) override {
    return base::NotImplemented("CompleteSession");
  }
  base::Status FailSession(const base::Context&, const std::string&, const std::string&, const std::string&) override {
    return base::NotImplemented("FailSession");
  }
  // The literal must stay equal to the method's name: session_test.cpp compares the whole text
  // "not implemented: CancelSession" as well as the error's identity.
  base::Status CancelSession(const base::Context&, const std::string&) override {
    return base::NotImplemented("CancelSession");
  }
  base::Status StartPhase(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("StartPhase");
  }
  // Fails alike with and without metrics, so a test of code that finishes phases has to override
  // this to get past it.
  base::Status FinishPhase(const base::Context&, const std::string&, const std::string&,
                           const std::optional<std::string>&) override {
    return base::NotImplemented("FinishPhase");
  }
  base::Status AddEvent(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) override {
    return base::NotImplemented("AddEvent");
  }
  base::Result<SessionPage> ListSessions(const base::Context&, const ListSessionsOptions&) override {
    return base::NotImplemented("ListSessions");
  }
  // UnimplementedRepo answers the same text for its own GetSession, as it does for ListSessions
  // and GetSessionStats, so the message alone does not tell which of the two fakes was called.
  base::Result<BackupSession> GetSession(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetSession");
  }
  base::Result<SessionStats> GetSessionStats(const base::Context&, int64_t, int) override {
    return base::NotImplemented("GetSessionStats");
  }
  // RecoverResult has no room for an error, so {} gives Recovered 0 and an empty Requeue: the
  // caller sees a start with nothing to close or requeue. A test of requeueing must override it.
  RecoverResult RecoverStaleSessions(const base::Context&) override { return {}; }
};

// session::Repo with nothing implemented.
class UnimplementedRepo : public Repo {
 public:
  // The event is not touched, so its ID keeps the value the caller gave it, 0 by default; code
  // under test must check the status before using the ID.
  base::Status CreateEvent(const base::Context&, SessionEvent*) override { return base::NotImplemented("CreateEvent"); }
  // Fails for an empty vector too, and sets no IDs.
  base::Status CreateEvents(const base::Context&, std::vector<SessionEvent>*) override {
    return base::NotImplemented("CreateEvents");
  }
  base::Status CreatePhase(const base::Context&, SessionPhase*) override { return base::NotImplemented("CreatePhase"); }
  base::Status CreateSession(const base::Context&, const BackupSession&) override {
    return base::NotImplemented("CreateSession");
  }
  base::Result<BackupSession> GetSession(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetSession");
  }
  base::Result<SessionStats> GetSessionStats(const base::Context&, int64_t, int) override {
    return base::NotImplemented("GetSessionStats");
  }
  // An error, not the empty list a store gives for a session without events. A fake that stands
  // for "no events" has to override this and return an empty vector.
  base::Result<std::vector<SessionEvent>> ListEvents(const base::Context&, const std::string&) override {
    return base::NotImplemented("ListEvents");
  }
  base::Result<std::vector<SessionPhase>> ListPhases(const base::Context&, const std::string&) override {
    return base::NotImplemented("ListPhases");
  }
  // Likewise an error and not an empty page.
  base::Result<SessionPage> ListSessions(const base::Context&, const ListSessionsOptions&) override {
    return base::NotImplemented("ListSessions");
  }
  base::Result<int64_t> PurgeOldSessions(const base::Context&, int) override {
    return base::NotImplemented("PurgeOldSessions");
  }
  // Differs from the Repo contract, where an unknown id changes nothing and succeeds: here every
  // update fails, whatever ID it carries.
  base::Status UpdatePhase(const base::Context&, const SessionPhase&) override {
    return base::NotImplemented("UpdatePhase");
  }
  base::Status UpdateSession(const base::Context&, const BackupSession&) override {
    return base::NotImplemented("UpdateSession");
  }
};

}  // namespace tarnel::session
