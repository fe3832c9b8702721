#include "Lumacap/App/Screens.h"

#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/Screens/Home/HomeScenes.h"
#include "Lumacap/Screens/Recordings/RecordingsViewController.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/Screens/Setup/BroadcastPrepareViewController.h"

namespace lumacap {

// Each screen family puts its scenes into the factory here as it is built.
void registerScreens() {
    registerRecordingsScenes();
    registerSessionScenes();
    registerSetupScenes();
    registerAccountScenes();
    registerWebLoginScene();
    registerHomeScenes();
}

}  // namespace lumacap
