#include "cli/cli_client.h"
#include "platform/text/text_helpers.h"

#include <cstdlib>

#include "channel/process_hooks.h"
#include "data/client_db.h"
#include "platform/settings/settings.h"
#include "support/log.h"
#include "support/process_objects.h"
#include "workflows/session.h"

namespace tolvex {

TCliClient::TCliClient(Context& c)
    : fC(c),
      fEndpoint(!c.options.endpoint.empty() ? c.options.endpoint : SettingEndpoint()),
      fView(c.in, c.err) {
  LogEnabled = false;  // as the client: normal operation writes no logs
  RegisterChannelProcessObjects();
  // A command connects first thing: the pool's workers start with its first event (once
  // connected), not before the connection.
  TProcessObjectsOptions objects;
  objects.PoolWorkersOnFirstItem = true;
  objects.LogSaver = false;  // it writes no logs
  fObjects = std::make_unique<TProcessObjects>(objects);
  fDb = std::make_unique<TClientDB>();
  // Every command logs in first. Its connection is started now, and the rest of the start-up
  // (the datasets, the remembered login, the password's encryption) runs while it is made.
  const TServerConnect started = StartSessionConnection(*fDb, fEndpoint);
  fWorkflows = std::make_unique<TMainWorkflows>(*fDb, fView, fEndpoint);
  fWorkflows->UseStartedConnection(started);
  fView.List = &fWorkflows->qryBaiduXL_sh;
}

TCliClient::~TCliClient() {
  fWorkflows.reset();
  fDb.reset();
  fObjects.reset();
}

int TCliClient::Login() {
  // The window's restore gives the remembered name, password and boxes; the command's own
  // credentials replace the first two.
  fWorkflows->RestoreLoginControls();
  if (!fC.options.user.empty()) fView.User = fC.options.user;
  if (const char* env = std::getenv("TOLVEX_PASSWORD"); env && *env) {
    fView.Password = env;
  } else if (fC.options.passwordStdin) {
    std::string line;
    std::getline(fC.in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fView.Password = line;
  }
  if (TrimText(fView.User).empty())
    return fC.Usage("no user name: give --user NAME (or log in once in the window)");
  if (TrimText(fView.Password).empty())
    return fC.Usage("no password: set $TOLVEX_PASSWORD or use --password-stdin");
  const TWorkflowResult r = fWorkflows->btnLoginClick();
  if (r == TWorkflowResult::wrNoConnection) {
    for (std::string& m : fView.Messages) m += "(" + fEndpoint + ")";
  }
  return Finish(r);
}

int TCliClient::Finish(TWorkflowResult result) {
  switch (result) {
    case TWorkflowResult::wrDone:
    case TWorkflowResult::wrNothing:
      fView.Messages.clear();
      return kExitDone;
    case TWorkflowResult::wrNoConnection:
      if (fView.Messages.empty()) fView.Messages.push_back("no connection to " + fEndpoint);
      fView.FlushMessages(fC.err);
      return kExitNoConnection;
    case TWorkflowResult::wrNoAnswer:
      if (fView.Messages.empty()) {
        const std::string reason = fDb->ROSuperTcpChannel.LastErrorStr();
        fView.Messages.push_back(reason.empty() ? "no answer in time" : reason);
      }
      fView.FlushMessages(fC.err);
      return kExitNoAnswer;
    case TWorkflowResult::wrDeclined:
      fView.Messages.push_back("not confirmed: nothing was changed");
      fView.FlushMessages(fC.err);
      return kExitRefused;
    case TWorkflowResult::wrFailed:
      if (fView.Messages.empty()) fView.Messages.push_back("the server refused the change");
      fView.FlushMessages(fC.err);
      return kExitRefused;
    case TWorkflowResult::wrBusy:
    case TWorkflowResult::wrRefused:
      fView.FlushMessages(fC.err);
      return kExitRefused;
  }
  return kExitRefused;
}

}  // namespace tolvex
