#include "Lumacap/App/Screens.h"

#include "Lumacap/Screens/Recordings/RecordingsViewController.h"

namespace lumacap {

// Each screen family puts its scenes into the factory here as it is built.
void registerScreens() {
    registerRecordingsScenes();
}

}  // namespace lumacap
