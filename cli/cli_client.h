// TCliClient: what a tolvexctl command that reaches the server runs on: the process-wide objects,
// the data module, the terminal view and the main window's workflows, for the life of one
// command. Login() logs in through the same workflow as the window's login button.
#pragma once

#include <memory>
#include <optional>

#include "cli/command_context.h"
#include "cli/terminal_view.h"
#include "workflows/main_workflows.h"

namespace tolvex {

class TClientDB;
class TProcessObjects;

class TCliClient {
 public:
  explicit TCliClient(Context& c);
  ~TCliClient();
  TCliClient(const TCliClient&) = delete;
  TCliClient& operator=(const TCliClient&) = delete;

  // Reads the credentials (--user or the remembered name; $TOLVEX_PASSWORD, --password-stdin or
  // the remembered password) and logs in. Returns an exit code; on failure the reason is on
  // standard error already.
  int Login();
  // The exit code of a workflow's result; messages of a failure go to standard error.
  int Finish(TWorkflowResult result);

  TClientDB& Db() { return *fDb; }
  TTerminalView& View() { return fView; }
  TMainWorkflows& Workflows() { return *fWorkflows; }
  const std::string& Endpoint() const { return fEndpoint; }

 private:
  Context& fC;
  std::string fEndpoint;
  std::unique_ptr<TProcessObjects> fObjects;
  std::unique_ptr<TClientDB> fDb;
  TTerminalView fView;
  std::unique_ptr<TMainWorkflows> fWorkflows;
};

}  // namespace tolvex
