#include "Lumacap/App/Screens.h"

#include "Lumacap/Screens/Recordings/RecordingsViewController.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"

namespace lumacap {

// Each screen family puts its scenes into the factory here as it is built.
void registerScreens() {
    registerRecordingsScenes();
    registerSessionScenes();
}

}  // namespace lumacap
