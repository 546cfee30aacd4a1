/*
 * Keeps, for each component, a listing of the components it owns and a two-way list of components
 * to tell when one is destroyed. FreeNotification links both sides, so whichever is destroyed
 * first tells the other. The destructor tells the watchers first, then leaves its owner's list,
 * tells the owner, and clears the owner link of the components it lists.
 */
#include "platform/dataset/component.h"

#include <strings.h>
#include <algorithm>

namespace tolvex {

TComponent::TComponent(TComponent* AOwner) : fOwner(AOwner) {
  if (fOwner) fOwner->fComponents.push_back(this);
}

void TComponent::NotifyDestroying() {
  // Each watcher drops its link to us in Notification.
  std::vector<TComponent*> watchers;
  // The list is emptied by swap and the back links are dropped before any Notification runs, so a
  // watcher that reacts finds no link to us, and nothing is notified back to us.
  watchers.swap(fFreeNotifies);
  for (TComponent* w : watchers) {
    auto& back = w->fFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
  }
  for (TComponent* w : watchers) w->Notification(this, TOperation::opRemove);
}

TComponent::~TComponent() {
  NotifyDestroying();
  if (fOwner) {
    auto& list = fOwner->fComponents;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // The owner hears of the removal only after this component has left its listing.
    fOwner->Notification(this, TOperation::opRemove);
  }
  // The listed components outlive their owner with a null owner.
  for (TComponent* c : fComponents) c->fOwner = nullptr;
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : fComponents)
    if (strcasecmp(c->fName.c_str(), AName.c_str()) == 0) return c;
  return nullptr;
}

// Ignores null and self, and adds each side to the other's list only once, so repeated calls keep
// a single link.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(fFreeNotifies.begin(), fFreeNotifies.end(), AComponent) == fFreeNotifies.end())
    fFreeNotifies.push_back(AComponent);
  auto& other = AComponent->fFreeNotifies;
  if (std::find(other.begin(), other.end(), this) == other.end()) other.push_back(this);
}

// Removes the link in both directions, whichever side asked first.
void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  fFreeNotifies.erase(std::remove(fFreeNotifies.begin(), fFreeNotifies.end(), AComponent),
                      fFreeNotifies.end());
  auto& other = AComponent->fFreeNotifies;
  other.erase(std::remove(other.begin(), other.end(), this), other.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace tolvex
