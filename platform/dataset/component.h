// TComponent: a named object with an owner and free notifications, the little that the datasets,
// providers and the data module need of a component model.
//
// The owner only lists its components by name (FindComponent); it does not own them, because
// ownership is by std::unique_ptr throughout. A component tells every component that asked for it
// (FreeNotification) when it is destroyed, through Notification(this, opRemove).
#pragma once

#include <string>
#include <vector>

namespace tolvex {

enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& GetName() const { return fName; }
  virtual void SetName(const std::string& NewName) { fName = NewName; }
  TComponent* GetOwner() const { return fOwner; }

  // The owned component with this name (case-insensitive), or nullptr.
  TComponent* FindComponent(const std::string& AName) const;
  const std::vector<TComponent*>& Components() const { return fComponents; }

  // Ask to be told (Notification with opRemove) when AComponent is destroyed.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Tells every watcher now that this component goes away. A component whose watchers may call
  // back into it (through hooks bound to its members) calls this first in its destructor, while
  // it is still whole; ~TComponent does it otherwise.
  void NotifyDestroying();

 private:
  std::string fName;
  TComponent* fOwner;
  std::vector<TComponent*> fComponents;
  std::vector<TComponent*> fFreeNotifies;  // both directions, like a mutual subscription
};

}  // namespace tolvex
