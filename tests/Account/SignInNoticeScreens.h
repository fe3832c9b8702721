// The web sign-in's notice as its screen lays it out, without the web engine: a screen titled as
// the web sign-in holding the notice, told that no service is set up or that the page did not
// load.
#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Account/SignInNotice.h"
#include "Lumacap/UI/BaseViewController.h"

namespace lumacap_test {

enum class NoticeKind { noService, pageNotLoaded };

inline std::unique_ptr<lumacap::ViewController> signInNoticeScreen(NoticeKind kind) {
    auto screen = std::make_unique<lumacap::BaseViewController>();
    screen->setNavigationTitle(lumacap::Localized::landing_title());
    auto* layout = new QVBoxLayout(screen.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* notice = new lumacap::SignInNotice(screen.get(), screen.get());
    layout->addWidget(notice);
    if (kind == NoticeKind::noService)
        notice->tellNoService();
    else
        notice->tellPageNotLoaded(lumacap::Localized::sign_in_page_untrusted(
                                      QStringLiteral("The certificate authority of the server is not trusted")),
                                  [] {});
    return screen;
}

}  // namespace lumacap_test
