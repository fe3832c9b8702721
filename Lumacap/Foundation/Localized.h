// The app's user-visible texts: one per key, from the app's translations when they have the key,
// else the English text below. Static texts are looked up once per process; formatted texts on
// every call.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace lumacap {

// key, English text
#define LUMACAP_LOCALIZED_TEXTS(X)                                                                 \
    X(product_name, "Lumacap")                                                                     \
    X(dialog_button_ok, "OK")                                                                      \
    X(dialog_button_delete, "Delete")                                                              \
    X(dialog_button_share, "Share")                                                                \
    X(dialog_button_close, "Close")                                                                \
    X(dialog_button_cancel, "Cancel")                                                              \
    X(dialog_button_download, "Update")                                                            \
    X(dialog_button_later, "Later")                                                                \
    X(dialog_version_update_title, "New version available")                                        \
    X(landing_btn_sign_in, "Sign In")                                                              \
    X(landing_btn_continue, "Continue")                                                            \
    X(landing_title_install, "You need to install Ravonet from AppStore to sign in the app")      \
    X(landing_title, "Sign in with Ravonet")                                                       \
    X(account_toast_sign_in_failed, "Log in failed")                                               \
    X(broadcast_next, "Next step")                                                                 \
    X(broadcast_param, "Param")                                                                    \
    X(broadcast_title, "Broadcast")                                                                \
    X(broadcast_start, "Start Broadcast")                                                          \
    X(broadcast_choose_game, "Choose game")                                                        \
    X(broadcast_server, "Server")                                                                  \
    X(broadcast_server_default, "Closest server")                                                  \
    X(broadcast_orientation, "Orientation")                                                        \
    X(broadcast_quality, "Quality")                                                                \
    X(broadcast_title_empty, "Please enter broadcast title")                                       \
    X(broadcast_game_empty, "Please select a game")                                                \
    X(about_title, "About")                                                                        \
    X(about_title_privacy_policy, "Privacy policy")                                                \
    X(about_title_terms_of_service, "Terms of service")                                            \
    X(about_title_version, "Version")                                                              \
    X(about_title_copyright, "Copyright")                                                          \
    X(record_title, "Record")                                                                      \
    X(record_start, "Start Record")                                                                \
    X(recordings_title, "Recordings")                                                              \
    X(recordings_play, "Play")                                                                     \
    X(recordings_open_in, "Open In...")                                                            \
    X(recordings_delete, "Delete")                                                                 \
    X(recordings_delete_title, "Are you sure delete this video?")                                  \
    X(recordings_save_to_camera, "Save to Camera Roll")                                            \
    X(recordings_save_to_camera_success, "Save Successfully!")                                     \
    X(recordings_save_to_camera_faild, "Save failed!")                                             \
    X(recordings_save_to_camera_faild_compatible, "Dont support 1080P video save to Camera Roll!") \
    X(recordings_attention,                                                                        \
      "If you use Lumacap via Enterprise Program, you may lose your recordings if the "            \
      "certificate revoked by Apple.\n\nWe recommend you to export all your recordings to "        \
      "Camera Roll.")                                                                              \
    X(broadcasting_title, "BROADCASTING")                                                          \
    X(recording_title, "RECORDING")                                                                \
    X(airplay_interrupt, "AirPlay interrupt")                                                      \
    X(airplay_guide_title, "AirPlay")                                                              \
    X(record_interrupt, "Record interrupt")                                                        \
    X(dialog_crash_remind,                                                                         \
      "You should follow us everywhere to get new version notifications, because Lumacap "         \
      "certificate will be revoked very often.")                                                   \
    X(dialog_crash_remind_follow, "Follow Us on Twitter")                                          \
    X(dialog_crash_remind_follow_snapchat, "Follow Us on Snapchat")                                \
    X(dialog_crash_remind_follow_instagram, "Follow Us on Instagram")                              \
    X(dialog_failed_to_mic_granted, "Failed to get Microphone permisson")                          \
    X(dialog_failed_to_notifications_granted, "Failed to get Notifications permisson")             \
    X(broadcast_network_error, "Network connect error, please try again")                          \
    X(notification_reply, "Reply")                                                                 \
    X(notification_mute, "Mute")                                                                   \
    X(no_network, "Make sure your network connect")                                                \
    X(game_add_guide_title, "Add Game")                                                            \
    X(verify_account_tips, "Verify your email address or phone number to continue this operation.") \
    X(verify_account_continue, "Learn more")

// key, English format ("%@" placeholders filled in order)
#define LUMACAP_LOCALIZED_FORMATS(X)                                                               \
    X(broadcast_game_search_tip, "No found \"%@\" , help us add it to Lumacap?")                   \
    X(broadcast_share_text, "I'm broadcasting %@ at %@")                                           \
    X(notification_received_gift, "\U0001F381 %@ sent you %@")                                     \
    X(donate_ravocash, "%@ donated %@ cash") \
    X(airplay_record_guide_description,                                                            \
      "On your phone, open Screen Mirroring and choose \u201C%@\u201D. Lumacap starts as soon as "   \
      "the phone mirrors.")

class Localized {
public:
    Localized() = delete;

    // The translation of `key`, or `english` when the translations answer the key itself
    // (an empty translation stays empty).
    [[nodiscard]] static QString lookup(const QString& key, const QString& english);

#define LUMACAP_DECLARE_TEXT(key, english) [[nodiscard]] static const QString& key();
    LUMACAP_LOCALIZED_TEXTS(LUMACAP_DECLARE_TEXT)
#undef LUMACAP_DECLARE_TEXT

    // the search text that found no game
    [[nodiscard]] static QString broadcast_game_search_tip(const QString& search);
    // the game's name, the link to the broadcast
    [[nodiscard]] static QString broadcast_share_text(const QString& game, const QString& link);
    // the sender's user name, the gift text
    [[nodiscard]] static QString notification_received_gift(const QString& userName, const QString& gift);
    [[nodiscard]] static QString donate_ravocash(const QString& first, const QString& second);
    // the receiver's name as the phone's mirroring menu lists it
    [[nodiscard]] static QString airplay_record_guide_description(const QString& receiverName);

    // What a screen's control with the translation key `key` shows: none when the key is empty
    // or untranslated (the control keeps its own text).
    [[nodiscard]] static std::optional<QString> storyboardText(const QString& key);
};

// Fills the "%@" placeholders of `format` with `arguments` left to right ("%N$@" takes the N-th,
// "%%" is one "%"); a placeholder without an argument becomes empty. Arguments are inserted as
// they are, never scanned for placeholders themselves.
[[nodiscard]] QString formatText(const QString& format, const QStringList& arguments);

}  // namespace lumacap
