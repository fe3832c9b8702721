// The app's user-visible texts: one per key, from the app's translations when they have the key,
// else the English text below. Static texts are looked up once per process; formatted texts on
// every call.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace lumacap {

// key, English text
#define LUMACAP_LOCALIZED_TEXTS(X)                                                                  \
    X(product_name, "Lumacap")                                                                      \
    X(dialog_button_ok, "OK")                                                                       \
    X(dialog_button_delete, "Delete")                                                               \
    X(dialog_button_share, "Share")                                                                 \
    X(dialog_button_close, "Close")                                                                 \
    X(dialog_button_cancel, "Cancel")                                                               \
    X(dialog_button_download, "Update")                                                             \
    X(dialog_button_later, "Later")                                                                 \
    X(dialog_version_update_title, "New version available")                                         \
    X(landing_btn_sign_in, "Sign In")                                                               \
    X(landing_btn_continue, "Continue")                                                             \
    X(landing_title_install, "You need to install Ravonet from AppStore to sign in the app")        \
    X(landing_title, "Sign in with Ravonet")                                                        \
    X(account_toast_sign_in_failed, "Log in failed")                                                \
    X(broadcast_next, "Next step")                                                                  \
    X(broadcast_param, "Param")                                                                     \
    X(broadcast_title, "Broadcast")                                                                 \
    X(broadcast_start, "Start Broadcast")                                                           \
    X(broadcast_choose_game, "Choose game")                                                         \
    X(broadcast_server, "Server")                                                                   \
    X(broadcast_server_default, "Closest server")                                                   \
    X(broadcast_orientation, "Orientation")                                                         \
    X(broadcast_quality, "Quality")                                                                 \
    X(broadcast_title_empty, "Please enter broadcast title")                                        \
    X(broadcast_game_empty, "Please select a game")                                                 \
    X(about_title, "About")                                                                         \
    X(about_title_privacy_policy, "Privacy policy")                                                 \
    X(about_title_terms_of_service, "Terms of service")                                             \
    X(about_title_version, "Version")                                                               \
    X(about_title_copyright, "Copyright")                                                           \
    X(record_title, "Record")                                                                       \
    X(record_start, "Start Record")                                                                 \
    X(recordings_title, "Recordings")                                                               \
    X(recordings_play, "Play")                                                                      \
    X(recordings_open_in, "Open In...")                                                             \
    X(recordings_delete, "Delete")                                                                  \
    X(recordings_delete_title, "Are you sure delete this video?")                                   \
    X(recordings_save_to_camera, "Save to Camera Roll")                                             \
    X(recordings_save_to_camera_success, "Save Successfully!")                                      \
    X(recordings_save_to_camera_faild, "Save failed!")                                              \
    X(recordings_save_to_camera_faild_compatible, "Dont support 1080P video save to Camera Roll!")  \
    X(recordings_attention,                                                                         \
      "If you use Lumacap via Enterprise Program, you may lose your recordings if the "             \
      "certificate revoked by Apple.\n\nWe recommend you to export all your recordings to "         \
      "Camera Roll.")                                                                               \
    X(broadcasting_title, "BROADCASTING")                                                           \
    X(recording_title, "RECORDING")                                                                 \
    X(airplay_interrupt, "AirPlay interrupt")                                                       \
    X(airplay_guide_title, "AirPlay")                                                               \
    X(record_interrupt, "Record interrupt")                                                         \
    X(dialog_crash_remind,                                                                          \
      "You should follow us everywhere to get new version notifications, because Lumacap "          \
      "certificate will be revoked very often.")                                                    \
    X(dialog_crash_remind_follow, "Follow Us on Twitter")                                           \
    X(dialog_crash_remind_follow_snapchat, "Follow Us on Snapchat")                                 \
    X(dialog_crash_remind_follow_instagram, "Follow Us on Instagram")                               \
    X(dialog_failed_to_mic_granted, "Failed to get Microphone permisson")                           \
    X(dialog_failed_to_notifications_granted, "Failed to get Notifications permisson")              \
    X(broadcast_network_error, "Network connect error, please try again")                           \
    X(notification_reply, "Reply")                                                                  \
    X(notification_mute, "Mute")                                                                    \
    X(no_network, "Make sure your network connect")                                                 \
    X(game_add_guide_title, "Add Game")                                                             \
    X(verify_account_tips, "Verify your email address or phone number to continue this operation.") \
    X(verify_account_continue, "Learn more")

// The app's own texts, grouped by where they show; key, English text.

// The window, its menu bar and the navigation bar.
#define LUMACAP_APP_TEXTS(X)                                                                                  \
    X(keyring_waiting, "Waiting for the key ring, which may ask you to unlock it\u2026")                      \
    X(keyring_memory_only, "The key ring did not keep your sign-in: you stay signed in until Lumacap quits.") \
    X(keyring_missing, "No key ring is running: a sign-in lasts until Lumacap quits.")                        \
    X(keyring_failed, "The key ring did not answer: a sign-in lasts until Lumacap quits.")                    \
    X(keyring_unreadable, "Your sign-in could not be read from the key ring. Please sign in again.")          \
    X(menu_go, "&Go")                                                                                         \
    X(menu_home, "&Home")                                                                                     \
    X(menu_record, "&Record")                                                                                 \
    X(menu_broadcast, "&Broadcast")                                                                           \
    X(menu_recordings, "Re&cordings")                                                                         \
    X(menu_guide, "&Mirroring guide")                                                                         \
    X(menu_about, "&About")                                                                                   \
    X(menu_account, "&Account")                                                                               \
    X(menu_web_login, "&Sign in (web)")                                                                       \
    X(menu_login, "Sign in with &password")                                                                   \
    X(menu_signup, "&Create account")                                                                         \
    X(menu_landing, "&Welcome")                                                                               \
    X(menu_sign_out, "Sign &out")                                                                             \
    X(menu_quit, "&Quit")                                                                                     \
    X(navigation_back, "Back")                                                                                \
    X(notification_one_more_message, "1 more message")

// The names of the screens, as a screen not built yet shows them.
#define LUMACAP_SCENE_TEXTS(X)                   \
    X(scene_landing, "Landing")                  \
    X(scene_about, "About")                      \
    X(scene_picker, "Choose one")                \
    X(scene_broadcast_setup, "Broadcast set-up") \
    X(scene_record_setup, "Record set-up")       \
    X(scene_games, "Choose game")                \
    X(scene_recordings, "Recordings")            \
    X(scene_home, "Home")                        \
    X(scene_login, "Sign in")                    \
    X(scene_signup, "Sign up")                   \
    X(scene_web_login, "Sign in with Ravonet")   \
    X(scene_session, "Session")                  \
    X(scene_guide, "Mirroring guide")

// The home menu and the about screen.
#define LUMACAP_HOME_TEXTS(X)                                                     \
    X(home_broadcast_subtitle, "Go live on Ravonet with what your phone mirrors") \
    X(home_record_subtitle, "Record what your phone mirrors to a movie file")     \
    X(about_section_service, "Ravonet")                                           \
    X(about_website, "Ravonet website")                                           \
    X(about_twitter, "Twitter")                                                   \
    X(about_facebook, "Facebook")                                                 \
    X(about_google_plus, "Google+")                                               \
    X(about_instagram, "Instagram")                                               \
    X(about_section_feedback, "Feedback")                                         \
    X(about_feedback_mail, "Send feedback by e-mail")                             \
    X(about_section_legal, "Legal")                                               \
    X(about_sign_out, "Sign out")

// The broadcast and record set-up, the games list and the promotion banner.
#define LUMACAP_SETUP_TEXTS(X)                                          \
    X(setup_title, "Title")                                             \
    X(setup_title_placeholder, "Broadcast title")                       \
    X(setup_game, "Game")                                               \
    X(setup_resolution, "Resolution")                                   \
    X(setup_reencode, "Re-encode")                                      \
    X(setup_section_video, "Video")                                     \
    X(setup_account_check_failed, "Your account could not be checked.") \
    X(setup_record_cannot_start, "The recording cannot start.")         \
    X(games_search_placeholder, "Search")                               \
    X(banner_title, "Vantrel")                                          \
    X(banner_text, "Watch and chat with live streamers. Get the app")

// The sign-in, sign-up and welcome screens.
#define LUMACAP_ACCOUNT_TEXTS(X)                                    \
    X(login_title, "Sign in")                                       \
    X(login_identify_placeholder, "User name or e-mail")            \
    X(login_password_placeholder, "Password")                       \
    X(login_button, "Sign in")                                      \
    X(login_invalid, "Invalid identify or password")                \
    X(signup_title, "Sign up")                                      \
    X(signup_email_placeholder, "E-mail")                           \
    X(signup_username_placeholder, "User name")                     \
    X(signup_button, "Sign up")                                     \
    X(signup_failed, "Failed to sign up with provided information") \
    X(landing_quit, "Quit")                                         \
    X(sign_in_refused, "The service did not accept this sign-in. Please sign in again.")

// What the web sign-in shows instead of a page: no service configured, or a page that did not load.
#define LUMACAP_SIGN_IN_TEXTS(X)                                                            \
    X(no_service_title, "Ravonet is not set up on this computer")                           \
    X(no_service_offer,                                                                     \
      "Signing in and broadcasting need the service's settings. Recording what your phone " \
      "mirrors needs no account.")                                                          \
    X(sign_in_page_failed, "The sign-in page did not load")                                 \
    X(sign_in_page_failed_offer, "Recording what your phone mirrors needs no account.")     \
    X(sign_in_try_again, "Try again")

// The recordings list and its player.
#define LUMACAP_RECORDINGS_TEXTS(X)          \
    X(recordings_empty, "No recordings yet") \
    X(player_done, "Done")

// The session screen: its switches, notes, alerts and why a session could not go on.
#define LUMACAP_SESSION_TEXTS(X)                                                     \
    X(session_stop, "Stop")                                                          \
    X(session_chat, "Chat")                                                          \
    X(session_messages, "Messages")                                                  \
    X(session_privacy, "Privacy")                                                    \
    X(session_microphone, "Microphone")                                              \
    X(session_receiver_failed, "The receiver cannot start")                          \
    X(session_no_microphone, "No microphone: the sound is silent.")                  \
    X(session_upload_down, "The live upload is down: reconnecting\u2026")            \
    X(session_upload_back, "The live upload is back.")                               \
    X(session_mirroring_stopped, "The phone stopped mirroring to this computer.")    \
    X(session_receiver_in_use, "Another session is using the receiver.")             \
    X(session_leave_waiting, "A session waits for the phone. Stop it and go on?")    \
    X(session_leave_recording, "A recording is running. Stop it and go on?")         \
    X(session_leave_broadcast, "A broadcast is running. Stop it and go on?")         \
    X(session_leave_stop, "Stop and go on")                                          \
    X(session_leave_stay, "Stay")                                                    \
    X(session_no_recorder, "No recorder can be made for this output.")               \
    X(session_lookup_failed, "No server could be found for the broadcast.")          \
    X(session_server_not_live, "The service named no live-upload server.")           \
    X(session_title_not_a_file_name, "The recording's title cannot be a file name.") \
    X(session_file_exists, "A recording of that name exists already.")               \
    X(session_headers_refused, "The account's values cannot be sent to the server.") \
    X(session_needs_account, "A broadcast needs a signed-in account.")               \
    X(session_share_copy, "Copy")                                                    \
    X(session_share_mail, "E-mail")                                                  \
    X(notice_mirroring_lost, "The phone stopped mirroring.")                         \
    X(notice_upload_failed, "The live upload could not be sent to the server.")      \
    X(session_file_write_failed, "The movie file could not be written")              \
    X(notice_file_write_failed, "Writing to the movie file failed.")                 \
    X(notice_run_ended, "The recorder stopped before the session could go on.")      \
    X(notice_upload_not_ended, "The live upload could not be ended properly.")       \
    X(notice_file_not_finished, "The movie file could not be finished.")

// What a setting of the service configuration must look like.
#define LUMACAP_CONFIG_TEXTS(X)                                                       \
    X(config_form_origin, "an https address with a host and no path")                 \
    X(config_form_key, "24 lower-case hexadecimal digits")                            \
    X(config_form_secret, "32 lower-case hexadecimal digits")                         \
    X(config_form_domain, "a domain of lower-case letters, digits, dots and hyphens") \
    X(config_form_host, "a bare host name")                                           \
    X(config_form_link, "an absolute address")                                        \
    X(config_form_tracking_id, "UA-, 8 digits, a hyphen and 1 digit")                 \
    X(config_form_event_key, "20 upper-case letters and digits")                      \
    X(config_form_endpoint, "an https address")

// Why a request to the service failed.
#define LUMACAP_SERVICE_TEXTS(X)                                                              \
    X(service_answer_unreadable, "The service's answer could not be read. Please try again.") \
    X(service_timed_out, "The service did not answer in time. Please try again.")

// Gathers every static-text table. Each key gets one accessor declared here and defined in the
// source file, and its name becomes the translation key. So a key must appear in only one table,
// or the accessor is declared twice. Formatted texts are kept in separate tables because they take
// arguments.
#define LUMACAP_ALL_TEXTS(X)    \
    LUMACAP_LOCALIZED_TEXTS(X)  \
    LUMACAP_APP_TEXTS(X)        \
    LUMACAP_SCENE_TEXTS(X)      \
    LUMACAP_HOME_TEXTS(X)       \
    LUMACAP_SETUP_TEXTS(X)      \
    LUMACAP_ACCOUNT_TEXTS(X)    \
    LUMACAP_SIGN_IN_TEXTS(X)    \
    LUMACAP_RECORDINGS_TEXTS(X) \
    LUMACAP_SESSION_TEXTS(X)    \
    LUMACAP_CONFIG_TEXTS(X)     \
    LUMACAP_SERVICE_TEXTS(X)

// key, English format ("%@" placeholders filled in order)
#define LUMACAP_LOCALIZED_FORMATS(X)                                                               \
    X(broadcast_game_search_tip, "No found \"%@\" , help us add it to Lumacap?")                   \
    X(broadcast_share_text, "I'm broadcasting %@ at %@")                                           \
    X(notification_received_gift, "\U0001F381 %@ sent you %@")                                     \
    X(donate_ravocash, "%@ donated %@ cash")                                                       \
    X(airplay_record_guide_description,                                                            \
      "On your phone, open Screen Mirroring and choose \u201C%@\u201D. Lumacap starts as soon as " \
      "the phone mirrors.")

// The app's own formatted texts, one argument each; key, English format. The argument: why the
// player cannot play; the class of the screen not built yet; the HTTP status; the key file's path (its folder's for the
// two folder texts); the system's reason; how many chat messages a burst held back.
#define LUMACAP_APP_FORMATS(X)                                                                                        \
    X(player_cannot_play, "This recording cannot be played: %@")                                                      \
    X(placeholder_note, "%@ will be here.")                                                                           \
    X(service_failed_status, "The service failed (HTTP %@). Please try again.")                                       \
    X(receiver_key_unreadable,                                                                                        \
      "The receiver's key file %@ cannot be read: it must be a file of 32 bytes that only you "                       \
      "can read.")                                                                                                    \
    X(receiver_key_folder_missing, "The folder %@ for the receiver's key does not exist.")                            \
    X(receiver_key_folder_unwritable, "The folder %@ cannot be written, so the receiver's key cannot be kept there.") \
    X(receiver_key_not_made, "The receiver's key file %@ cannot be made.")                                            \
    X(receiver_no_port, "The receiver cannot open a network port for the phone: %@.")                                 \
    X(notification_more_messages, "%@ more messages")

// Why the sign-in page did not load (the web engine's reason, or the web site's HTTP status), and
// why a form's request did not reach the service (the transport's reason); key, English format.
#define LUMACAP_SIGN_IN_FORMATS(X)                                                                              \
    X(sign_in_page_unreachable,                                                                                 \
      "The service's web site could not be reached (%@). Check the network, then try again.")                   \
    X(sign_in_page_untrusted, "The service's web site was refused: its certificate could not be trusted (%@).") \
    X(sign_in_page_error, "The service's web site answered with an error (%@).")                                \
    X(service_unreachable_because, "The service could not be reached (%@). Please try again.")

// Why the service configuration file is not used; the file's path first, then: the line's number
// (config_line, which goes before the line's own text); the setting's name; the name and its form;
// the system's reason.
#define LUMACAP_CONFIG_FORMATS(X)                                                                     \
    X(config_not_utf8, "%@ is not UTF-8 text.")                                                       \
    X(config_line, "%@, line %@: ")                                                                   \
    X(config_no_equals, "expected name = value.")                                                     \
    X(config_unknown_setting, "unknown setting \"%@\".")                                              \
    X(config_set_twice, "\"%@\" is set twice.")                                                       \
    X(config_bad_value, "%@ must be %@.")                                                             \
    X(config_setting_missing, "%@: %@ is missing.")                                                   \
    X(config_missing,                                                                                 \
      "%@ is missing: copy service.conf.example there, fill in the service's values and make it "     \
      "readable by you alone (chmod 600).")                                                           \
    X(config_not_a_file, "%@ is not a regular file.")                                                 \
    X(config_not_private,                                                                             \
      "%1$@ holds the service's secret and must be yours and readable by you alone: chmod 600 %1$@.") \
    X(config_writable_by_all, "%@ may be changed by any user: it is not used.")                       \
    X(config_unreadable, "%@ cannot be read: %@.")                                                    \
    X(config_too_large, "%@ is too large for a configuration file.")

// The session's movie file could not be made: the folder, the system's reason.
#define LUMACAP_SESSION_FORMATS(X) X(session_file_not_made, "The movie file cannot be made in %@: %@.")

// Every member is static. A static text returns a reference to its cached string; a formatted text
// builds a new string on each call from the translated or English format.
class Localized {
public:
    // Never instantiated; the texts are reached only through the static accessors.
    Localized() = delete;

    // The translation of `key`, or `english` when the translations answer the key itself
    // (an empty translation stays empty).
    [[nodiscard]] static QString lookup(const QString& key, const QString& english);

// The returned reference is to a function-local static, valid for the rest of the process.
#define LUMACAP_DECLARE_TEXT(key, english) [[nodiscard]] static const QString& key();
    // Expands to one accessor per key of every table in LUMACAP_ALL_TEXTS.
    LUMACAP_ALL_TEXTS(LUMACAP_DECLARE_TEXT)
#undef LUMACAP_DECLARE_TEXT

    // the search text that found no game
    [[nodiscard]] static QString broadcast_game_search_tip(const QString& search);
    // the game's name, the link to the broadcast
    [[nodiscard]] static QString broadcast_share_text(const QString& game, const QString& link);
    // the sender's user name, the gift text
    [[nodiscard]] static QString notification_received_gift(const QString& userName, const QString& gift);
    // In "%@ donated %@ cash", the first argument fills the first "%@" and the second fills the
    // second.
    [[nodiscard]] static QString donate_ravocash(const QString& first, const QString& second);
    // the receiver's name as the phone's mirroring menu lists it
    [[nodiscard]] static QString airplay_record_guide_description(const QString& receiverName);

    // The app's own formatted texts, each with one argument (see their table).
#define LUMACAP_DECLARE_FORMAT(key, english) [[nodiscard]] static QString key(const QString& argument);
    // Only the app and sign-in formats take exactly one argument. The first format table and the
    // session format have hand-written accessors above and below, and the configuration formats
    // take a list because their placeholder counts run from zero to two.
    LUMACAP_APP_FORMATS(LUMACAP_DECLARE_FORMAT)
    LUMACAP_SIGN_IN_FORMATS(LUMACAP_DECLARE_FORMAT)
#undef LUMACAP_DECLARE_FORMAT

    // The service configuration's texts, their arguments in order (see their table).
#define LUMACAP_DECLARE_CONFIG_FORMAT(key, english) [[nodiscard]] static QString key(const QStringList& arguments);
    LUMACAP_CONFIG_FORMATS(LUMACAP_DECLARE_CONFIG_FORMAT)
#undef LUMACAP_DECLARE_CONFIG_FORMAT

    // the folder, the system's reason
    [[nodiscard]] static QString session_file_not_made(const QString& folder, const QString& reason);

    // What a screen's control with the translation key `key` shows: none when the key is empty
    // or untranslated (the control keeps its own text).
    [[nodiscard]] static std::optional<QString> storyboardText(const QString& key);
};

// Fills the "%@" placeholders of `format` with `arguments` left to right ("%N$@" takes the N-th,
// "%%" is one "%"); a placeholder without an argument becomes empty. Arguments are inserted as
// they are, never scanned for placeholders themselves.
[[nodiscard]] QString formatText(const QString& format, const QStringList& arguments);

}  // namespace lumacap
