pragma Singleton
import QtQuick
import Qt.labs.settings

// The one source of user-visible text: language choice and its persistence, key lookup with
// fallback, plan-duration texts and the mapping of back-end failure sentences to text keys.
QtObject {
    id: translations

    property string currentLanguage: "en"
    property bool hasLanguagePreference: false
    property bool _languageInitialized: false

    readonly property url settingsFileLocation: (typeof appInfo !== "undefined" && appInfo
                                                 && appInfo.settingsFileUrl)
                                                ? appInfo.settingsFileUrl : ""

    // The main INI file the back end writes too; without appInfo this falls back to the default store.
    property Settings languageSettings: Settings {
        category: "Language"
        fileName: translations._settingsFilePath()
    }

    // Where earlier releases kept the choice (Qt's default store). Read once at start, never written.
    property Settings legacyLanguageSettings: Settings {
        category: "Language"
    }

    readonly property var supportedLanguages: [
        { "code": "en", "badge": "EN", "label": "English", "nativeLabel": "English" },
        { "code": "zh", "badge": "简中", "label": "简体中文", "nativeLabel": "简体中文" },
        { "code": "zh-Hant", "badge": "繁中", "label": "繁體中文", "nativeLabel": "繁體中文" }
    ]

    readonly property var en: ({
        "app_updates": "App Updates",
        "check_updates_startup": "Check for updates at startup",
        "update_check": "Check For Updates",
        "update_checking": "Checking For Updates…",
        "update_up_to_date": "Already Up To Date",
        "update_retry_countdown": "Try again in %1 seconds.",
        "update_check_unavailable": "Update Check Unavailable",
        "update_retry_check": "Retry Update Check",
        "update_available_title": "New version available",
        "update_now": "Update To Latest Version",
        "update_available_message": "Version %1 is available. Download and install it now?",
        "update_install_notice": "The VPN will disconnect before installation. Follow the system prompts to finish updating.",
        "update_later": "Not now",
        "update_hide": "Close",
        "update_download": "Download",
        "update_downloading": "Downloading update",
        "update_download_background": "You can close this window. The download will continue.",
        "update_view_download": "View Download",
        "update_installing": "Preparing Installation",
        "update_installing_message": "Disconnecting the VPN before opening the installer…",
        "update_ready": "Update downloaded",
        "update_install": "Install",
        "update_install_started": "The download is ready. Use the system installer to finish updating.",
        "update_download_failed": "The download failed. Please try again.",
        "update_download_timeout": "The download timed out. Please try again.",
        "update_install_failed": "Unable to open the installer. Please try again.",
        "update_storage_failed": "Unable to save the update. Check your available storage and try again.",
        "update_unavailable": "No download is available for this device. Please try again later or visit the official website.",
        "update_disconnect_failed": "Unable to disconnect the VPN. Disconnect it, then try installing again.",
        "update_cancelled": "The download was cancelled.",
        "update_invalid_package": "The downloaded installer is not a valid update for this app. Please try again later.",
        "update_install_permission": "Allow this app to install updates in Android settings, then come back and tap Install again.",
        // Main
        "loading": "Loading...",
        "ok": "OK",
        "notice": "Notice",
        "open_app": "Open app",
        "close_behavior": "Close behavior",
        "ask_every_time": "Ask every time",
        "minimize_to_tray": "Minimize to tray",
        "exit_application": "Exit app",
        "remember_close_choice": "Remember my choice",
        "update_required_title": "Update Required",
        "update_required_message": "An update is required to continue using the app.",
        "version_check_failed_title": "Version check failed",
        "version_check_failed_message": "Unable to verify the app version. Please check your network connection and reopen the app.",
        "update_download_link": "Download Update",
        "current_version_label": "Current version",
        "minimum_version_label": "Minimum supported",
        // LoginView
        "login": "Login",
        "email": "Email",
        "phone_number": "Phone number",
        "password": "Password",
        "logging_in": "Logging in...",
        "login_network_notice": "Campus or restricted Wi-Fi may block login and VPN connections. Try mobile data, a personal hotspot, or another network.",
        "login_with_phone": "Login with phone number",
        "login_with_email": "Login with email",
        "no_account": "Don't have an account? Register",
        "login_badge": "Desktop Client",
        "login_heading": "Welcome back",
        "login_subheading": "Sign in to manage your connections, subscriptions and devices in one clean desktop workspace.",
        "login_security_title": "Secure by default",
        "login_security_body": "A focused desktop flow designed around protected access and a calmer connection workflow.",
        "login_sync_title": "Subscriptions in one place",
        "login_sync_body": "Your plans, routes and usage stay together, ready whenever you connect.",
        "login_control_title": "Built for desktop control",
        "login_control_body": "Clear hierarchy, larger targets, and a layout that stays readable during everyday use.",
        "login_panel_caption": "A cleaner sign-in surface for a modern desktop VPN client.",
        "login_form_hint": "Sign in with your email or phone number to continue.",
        "login_register_hint": "Create a new account to start syncing your subscriptions.",
        "please_login": "Please log in",
        "not_logged_in": "Not logged in",
        "sign_in_account": "Sign in",
        "click_to_login": "Click to log in",
        // RegisterView
        "create_account": "Create Account",
        "step_email": "Email",
        "step_verify": "Verify",
        "step_password": "Password",
        "sending": "Sending...",
        "send_verification_code": "Send Verification Code",
        "send_code": "Send Code",
        "enter_code_sent_to": "Code sent to",
        "verification_code": "Verification Code",
        "verifying": "Verifying...",
        "verify_code": "Verify Code",
        "confirm": "Confirm",
        "resend_code": "Resend Code",
        "resend_in": "Resend in %1s",
        "confirm_password": "Confirm Password",
        "invite_code_optional": "Invite Code (Optional)",
        "passwords_no_match": "Passwords do not match",
        "password_requirement_length": "%1 to %2 characters",
        "password_requirement_letter": "At least one letter",
        "password_requirement_number": "At least one number",
        "password_requirement_allowed_chars": "Letters, numbers, and symbols: ! @ # $ % ^ & * ( ) _ + - = [ ] { } ; ' : \" \\ | , . < > / ? ~",
        "creating_account": "Creating Account...",
        "register_with_phone": "No email? Register with phone number",
        "register_with_email": "No phone number? Register with email",
        "have_account": "Already have an account? Login",
        // ResetPasswordView
        "forgot_password": "Forgot Password?",
        "reset_password": "Reset Password",
        "step_new_password": "New Password",
        "new_password": "New Password",
        "resetting_password": "Resetting...",
        "password_reset_success": "Password reset successfully. You can now log in with your new password.",
        "back_to_login": "Back to Login",
        "reset_with_phone": "Reset with phone number",
        "reset_with_email": "Reset with email",
        // Error messages
        "error_unknown": "Something went wrong. Please try again.",
        "error_user_not_found": "User does not exist",
        "error_invalid_credentials": "Invalid email or password",
        "error_invalid_phone_credentials": "Invalid phone number or password",
        "error_email_required": "Email is required",
        "error_invalid_email": "Enter a valid email address",
        "error_email_alias_not_allowed": "Do not use + or . before @ in the email address",
        "error_password_required": "Password is required",
        "error_code_required": "Verification code is required",
        "error_invalid_code": "Invalid verification code",
        "error_code_expired": "Verification code has expired",
        "error_email_taken": "This email is already registered",
        "error_phone_taken": "This phone number is already registered",
        "error_invalid_phone": "Enter a valid Chinese phone number",
        "error_phone_registration_disabled": "Phone registration is not available",
        "error_phone_auth_disabled": "Phone verification is not available",
        "error_send_code_failed": "Failed to send verification code",
        "error_reset_password_failed": "Failed to reset password",
        "error_login_failed": "Login failed",
        "error_register_failed": "Registration failed",
        "error_auth_required": "Please log in to continue",
        "error_auth_expired_title": "Sign-in required",
        "error_auth_expired": "Your session is no longer valid. Please sign in again.",
        "error_auth_verification": "Session verification is temporarily unavailable. Please try again.",
        "error_timeout": "Connection timed out",
        "error_connection": "Unable to connect to server",
        "error_connection_restart_title": "Connection error",
        "error_connection_restart_message": "Please restart the app and try again.",
        "error_server": "Server error, please try again later",
        "error_rate_limited": "Too many requests, please try again later",
        "error_fetch_failed": "Failed to load data. Please try again.",
        "error_order_failed": "Order failed. Please try again.",
        "error_checkout_url_missing": "Checkout link is unavailable. Please try again.",
        "error_ticket_failed": "Request failed. Please try again.",
        "error_update_url_unavailable": "Update link is unavailable. Please reopen the app.",
        // MainView
        "logout": "Logout",
        "settings": "Settings",
        "language": "Language",
        "current": "Current",
        "expires": "Expires",
        "appearance": "Appearance",
        "dark_mode": "Dark Mode",
        "light_mode": "Light Mode",
        "subscriptions": "Subscriptions",
        "store": "Store",
        "rewards": "Rewards",
        "announcement": "Announcement",
        "upload_logs": "Upload Logs",
        "uploading_logs": "Uploading…",
        "upload_logs_title": "Upload Logs",
        "upload_logs_success": "Logs uploaded successfully.",
        "upload_logs_failed": "Could not upload logs. Please check your connection and try again later.",
        "upload_logs_no_logs": "There are no logs available to upload yet.",
        "upload_logs_not_logged_in": "Please log in before uploading logs.",
        "upload_logs_cooldown": "Logs were uploaded recently. Please wait about %1 minute(s) before trying again.",
        "diagnostics": "Diagnostics",
        "diagnostics_subtitle": "Upload logs for troubleshooting.",
        "upload_logs_confirm_message": "Do you want to upload logs?",
        "official_site_nav": "Official Site",
        "official_site_title": "Latest Official Website",
        "official_site_open": "Open Website",
        "official_site_url_pending": "Website link unavailable",
        "official_site_unavailable_title": "Website unavailable",
        "official_site_address": "Official Website: %1",
        "qr_security_message": "The official website domain may change periodically. Save this QR code so you can always scan it to get the latest official address.",
        "qr_download": "Download QR Code",
        "qr_saved_title": "QR code saved",
        "qr_saved_message": "The QR code was saved to your device.",
        "qr_save_failed_title": "Unable to save QR code",
        "qr_save_failed_message": "Please check storage access and try again.",
        "no_available_announcements": "No announcements available",
        "language_subtitle": "Choose the display language used across the app.",
        "appearance_subtitle": "Choose how the app looks on this device.",
        "light_mode_description": "Use a bright background with dark text.",
        "dark_mode_description": "Use a dark background with light text.",
        "routing": "Routing",
        "routing_subtitle": "Choose how traffic is routed. Reconnect to apply changes.",
        "routing_smart": "Smart Routing",
        "routing_smart_description": "Domestic traffic direct, the rest via proxy.",
        "routing_global": "No Rules (Global)",
        "routing_global_description": "All traffic via proxy, no routing rules.",
        "tunnel": "Tunnel Mode",
        "tunnel_subtitle": "Choose how traffic is captured. Reconnect to apply changes.",
        "tunnel_on": "System Tunnel",
        "tunnel_on_description": "Capture all device traffic (needs admin).",
        "tunnel_off": "Local Proxy",
        "tunnel_off_description": "HTTP/SOCKS at 127.0.0.1:%1, no admin needed.",
        "lan_sharing": "LAN Sharing",
        "lan_sharing_subtitle": "Let other devices use this proxy. Reconnect to apply changes.",
        "lan_sharing_on": "Allow LAN",
        "lan_sharing_on_description": "Expose HTTP/SOCKS on 0.0.0.0:%1.",
        "lan_sharing_off": "Local Only",
        "lan_sharing_off_description": "Proxy stays on 127.0.0.1.",
        "language_preference_title": "Language Preference",
        "language_preference_body": "This page is a stable place for language selection as more locales are added later.",
        // SubscriptionsPage
        "my_subscriptions": "My Subscriptions",
        "current_plan": "Current Plan",
        "fetching": "Fetching...",
        "used": "Used",
        "total_traffic": "Total Traffic",
        "next_reset_days": "Next Reset Days",
        "expiration_days": "Expiration Days",
        "server_nodes": "Server Nodes",
        "choose_country": "Country",
        "auto_route": "Auto",
        "auto_route_subtitle": "Automatically picks the best available route.",
        "auto_free_route": "Free Route",
        "vip_standard_route": "VIP Standard",
        "vip_premium_route": "VIP High-Speed",
        "residential_route": "Residential",
        "get_free_time": "Claim free plan time",
        "free_plan_claimed_title": "Free plan time claimed",
        "free_plan_claimed_message": "Free plan time has been added to your account.",
        "free_plan_claim_unavailable_title": "Free plan unavailable",
        "free_plan_claim_unavailable": "Free plan time can only be claimed when you do not have an active plan.",
        "free_plan_claim_wait_hours_only": "You can claim again in %1h.",
        "free_plan_claim_wait_hours": "You can claim again in %1h %2m.",
        "free_plan_claim_wait_minutes": "You can claim again in %1m.",
        "free_plan_claim_failed_title": "Unable to claim free plan time",
        "traffic_usage": "Data used",
        "traffic_remaining": "Remaining Traffic",
        "next_reset_days_value": "Days until reset %1d",
        "traffic_remaining_percent": "%1 remaining",
        "traffic_used_breakdown": "Used %1 / Total %2",
        "traffic_unlimited": "Unlimited traffic",
        "traffic_per_month": "%1 / mo",
        "traffic_per_year": "%1 / yr",
        "traffic_total_allowance": "%1 total",
        "traffic_monthly_summary": "Monthly %1 traffic",
        "traffic_yearly_summary": "Yearly %1 traffic",
        "traffic_total_summary": "%1 total traffic",
        "plan_capacity_summary": "%1 · %2",
        "no_refund_short": "All transactions are final. A strict no-refund policy applies immediately upon payment confirmation.",
        "reset_traffic": "Reset Traffic",
        "reset_traffic_title": "Reset current plan traffic",
        "reset_traffic_subtitle": "Restore this plan's current data quota",
        "reset_traffic_action": "Purchase",
        "no_remaining_traffic_title": "No remaining traffic",
        "no_remaining_traffic_message": "Your current plan has used all traffic for this cycle. Reset traffic in Store to continue using it before the next renewal.",
        "subscription_expired_title": "Plan expired",
        "subscription_expired_message": "Your current plan has expired. Please renew or choose another valid plan.",
        "subscription_unavailable_title": "Subscription unavailable",
        "subscription_unavailable_message": "The active subscription is no longer available. Please refresh or choose another plan.",
        "subscription_verify_failed_title": "Could not verify subscription",
        "subscription_verify_failed_message": "We could not verify your current subscription. Please disconnect and refresh your subscription.",
        "subscription_changed_title": "Subscription updated",
        "subscription_changed_message": "Your available subscription changed. Please disconnect and reconnect to use the latest active plan.",
        "subscription_check_failed_title": "Subscription check failed",
        "subscription_check_failed_message": "We could not verify your active plan. Please refresh your subscription or sign in again.",
        "vpn_connection_failed_title": "Connection failed",
        "vpn_connection_failed_message": "The VPN service could not start or stay connected. Please try connecting again.",
        "vpn_disconnect_failed_title": "Disconnection not confirmed",
        "vpn_disconnect_failed_message": "The VPN may still be running. Please try disconnecting again. A new connection cannot start until cleanup finishes.",
        "system_proxy_requires_android_10": "Proxy mode requires Android 10 or later. Use System Tunnel on this device.",
        "system_proxy_unavailable_in_lockdown": "Proxy mode cannot be used while Android's Block connections without VPN setting is enabled. Use System Tunnel or turn off that setting.",
        "connecting_status": "Connecting...",
        "disconnecting_status": "Disconnecting...",
        "connected_status": "Connected",
        "connected_status_with_route": "Connected - %1",
        "reconnecting": "Reconnecting...",
        "about_app": "About",
        "version_label": "Version",
        "view_terms": "Terms of Service",
        "view_privacy": "Privacy Policy",
        "copyright_template": "© %1 %2",
        "available_nodes": "%1 available nodes",
        "disconnect": "Disconnect",
        "connect": "Connect",
        "tap_disconnect": "Click Disconnect",
        "tap_connect": "Click Connect",
        "no_subscriptions": "No subscriptions found. Click refresh to load them.",
        "no_purchased_subscription": "No active plan",
        "not_connected": "Not connected",
        "not_connected_msg": "Connect to protect your traffic.",
        "tap_to_open_store": "Click to open the Store",
        "different_subscription": "Different subscription",
        "different_subscription_msg": "Another subscription is connected. Disconnect it before connecting this one.",
        "vip_route_locked_title": "Unlock VIP Premium Routes",
        "vip_route_locked_message": "Upgrade to VIP to instantly unlock global high-speed routes and enjoy a faster, more stable connection.",
        "go_to_store": "Go to Store",
        "no_available_route_title": "No route available",
        "no_available_route_message": "No route is available for this plan right now. Please refresh and try again.",
        "unlimited": "unlimited",
        "no_limit": "No limit",
        "expired": "Expired",
        "node": "Node",
        "single_node": "Single node",
        "random_nodes": "Random %1",
        "admin_privileges_required": "Administrator privileges required",
        "enter_password": "Enter your password",
        "auth_failed": "Authentication failed. Please check your password.",
        "submit": "Submit",
        "cancel": "Cancel",
        "privilege_explanation": "This app requires administrator privileges to create a VPN tunnel. Please enter your password to continue.",
        "tunnel_installation_untrusted": "Tunnel mode needs the program installed by the system administrator",
        // TicketPage
        "tickets": "Support",
        "support_chat_title": "Live support",
        "support_chat_message": "Chat with our support team in your browser.",
        "support_chat_open": "Open support chat",
        "create_ticket": "New",
        "ticket_subject": "Title",
        "ticket_content": "Content",
        "reply": "Reply",
        "close_ticket": "Close Request",
        "close": "Close",
        "type_reply": "Type a reply...",
        "admin": "Admin",
        "you": "You",
        "status_pending": "Pending",
        "status_closed": "Closed",
        "no_tickets": "No support requests yet",
        "page": "Page",
        "close_ticket_confirm": "Are you sure you want to close this request?",
        "ticket_operation_failed_title": "Request failed",
        "ticket_upload_image": "Upload Image",
        "ticket_image_files": "Image files",
        "ticket_image_read_failed": "Could not read the selected image.",
        "ticket_image_format_unsupported": "This image format is not supported.",
        "ticket_image_conversion_failed": "Could not convert the selected image.",
        "ticket_image_too_large": "The image is still larger than 1 MB after conversion. Choose a smaller image.",
        "ticket_image_upload_failed": "Could not upload the image. Please try again.",
        // StorePage
        "current_subscription": "Current Subscription",
        "current_subscription_expiry": "Subscription Expiry",
        "valid_until": "Valid until",
        "subscription_tier_free": "Free",
        "subscription_tier_vip_trial": "VIP Trial",
        "subscription_tier_vip": "VIP",
        "no_plan": "No Plan",
        "no_subscription_info": "No subscription information",
        "subscription_no_expiry_limit": "No expiration limit",
        "no_valid_subscription": "No valid subscription",
        "account_balance": "Account Balance",
        "available_plans": "Available Plans",
        "store_best_value": "Great Deal",
        "store_plan_restricted": "Renew your current plan only, switch plans after expiry.",
        "store_plan_verification_required": "We could not verify your current plan. Refresh this page before purchasing.",
        "store_plan_unavailable": "This plan or duration is unavailable. Refresh this page and try again.",
        "store_catalog_incomplete": "Unable to refresh plans. Please try again.",
        "plan_details": "Plan Details",
        "plan_month_card": "Monthly Pass",
        "plan_duration_day_one": "%1 Day",
        "plan_duration_day_many": "%1 Days",
        "plan_duration_week_one": "%1 Week",
        "plan_duration_week_many": "%1 Weeks",
        "plan_duration_month_one": "%1 Month",
        "plan_duration_month_many": "%1 Months",
        "plan_duration_year_one": "%1 Year",
        "plan_duration_year_many": "%1 Years",
        "plan_duration_hour_one": "%1 Hour",
        "plan_duration_hour_many": "%1 Hours",
        "plan_duration_minute_one": "%1 Minute",
        "plan_duration_minute_many": "%1 Minutes",
        "plan_duration_unlimited": "No Expiry",
        "traffic": "Traffic",
        "speed": "Speed",
        "devices": "Devices",
        "device_count": "%1 devices",
        "unlimited_devices": "Unlimited devices",
        "device_limit_summary": "Allows up to %1 devices",
        "device_limit_unlimited_summary": "Allows unlimited devices",
        "quantity": "Quantity:",
        "payment": "Payment:",
        "coupon": "Coupon:",
        "enter_coupon": "Enter coupon code",
        "apply_coupon": "Apply Coupon",
        "coupon_invalid": "Invalid coupon code",
        "total": "Total: ",
        "checkout_subtotal": "Subtotal",
        "checkout_coupon_discount": "Coupon discount",
        "discounted": "Discounted: ",
        "processing": "Processing...",
        "purchase_plan": "Purchase Plan",
        "purchase": "Purchase",
        "no_refund_title": "Non-Refundable Policy Acknowledgement",
        "no_refund_body": "Please review your selected subscription plan thoroughly prior to initiating payment. Due to the digital nature of our services, all orders are strictly final and irreversible once payment is processed. Refunds, credits, or pro-rated exchanges will not be issued under any circumstances, including but not limited to: unutilized data traffic, remaining subscription time, duplicate or accidental purchases, or subsequent account modifications.",
        "no_refund_understand": "I Acknowledge and Agree to These Terms",
        "payment_processing_title": "Payment in progress",
        "payment_preparing_message": "Preparing your order...",
        "payment_opening_message": "Opening the payment page...",
        "payment_link_cooldown": "Try again in %1s",
        "payment_waiting_message": "Complete the payment in your browser. We will update this screen automatically.",
        "payment_success_title": "Payment successful",
        "payment_success_message": "Your payment was processed. Refreshing your subscription now...",
        "payment_failed_title": "Payment failed",
        "payment_failed_message": "The payment could not be completed. Please try again.",
        "payment_timeout_title": "Still waiting for payment",
        "payment_timeout_message": "We have not received payment confirmation yet. You can check again later from the store.",
        "payment_return_to_store": "Return to Store",
        // RewardPage
        "reward_subtitle": "Invite friends and earn points to redeem for plan time.",
        "my_invite_code": "My Invite Code",
        "share_invite_now": "Share Now",
        "copied": "Copied",
        "login_now": "Log In",
        "reward_login_hint": "Log in to view and share your personal invite code.",
        "reward_points_login_hint": "Log in to view your reward points.",
        "invite_code_missing": "Invite code is loading...",
        "reward_points": "Reward Points",
        "reward_redeem_day": "1 Day",
        "reward_redeem_week": "1 Week",
        "reward_redeem_day_cost": "1 point",
        "reward_redeem_week_cost": "7 points",
        "points_unit": "points",
        "points_placeholder": "--",
        "points_balance": "Points balance",
        "points_required": "Points required",
        "points_remaining": "Remaining",
        "redeem": "Redeem",
        "reward_redeem_success_title": "Redeemed",
        "reward_redeem_success_message": "Your subscription was redeemed. Refreshing your plan now...",
        "reward_redeem_failed_title": "Redemption failed",
        "balance_insufficient": "Insufficient balance",
        "balance_payment_unavailable": "Redemption unavailable",
        "invite_rewards_title": "Invite Rewards",
        "invite_rewards_body": "When a friend signs up and subscribes with your invite code, you earn 15% of their spend as points that can be redeemed for plan time directly on this page.",
        "invite_rewards_example_friend": "They spend",
        "invite_rewards_example_you": "You earn"
    })

    readonly property var zh: ({
    })

    readonly property var zhHant: ({
    })

    readonly property var errorPhrases: ({
        "user does not exist": "error_user_not_found",
        "user not found": "error_user_not_found",
        "user not exist": "error_user_not_found",
        "user telephone not exist": "error_user_not_found",
        "user telephone exist": "error_user_not_found",
        "user does not found": "error_user_not_found",
        "mobile not bind": "error_user_not_found",
        "invalid email or password": "error_invalid_credentials",
        "invalid credentials": "error_invalid_credentials",
        "user password error": "error_invalid_credentials",
        "password error": "error_invalid_credentials",
        "wrong password": "error_invalid_credentials",
        "incorrect password": "error_invalid_credentials",
        "email or password error": "error_invalid_credentials",
        "account or password error": "error_invalid_credentials",
        "username or password error": "error_invalid_credentials",
        "user email error": "error_invalid_credentials",
        "invalid phone number or password": "error_invalid_phone_credentials",
        "email is a required field": "error_email_required",
        "invalid email": "error_invalid_email",
        "email format error": "error_invalid_email",
        "email is invalid": "error_invalid_email",
        "password is a required field": "error_password_required",
        "code is a required field": "error_code_required",
        "invalid code": "error_invalid_code",
        "code error": "error_invalid_code",
        "invalid verification code": "error_invalid_code",
        "verification code is invalid": "error_invalid_code",
        "verification code expired": "error_code_expired",
        "code expired": "error_code_expired",
        "email already exists": "error_email_taken",
        "email already registered": "error_email_taken",
        "user already exists": "error_email_taken",
        "telephone already exists": "error_phone_taken",
        "telephone exist": "error_phone_taken",
        "telephone already registered": "error_phone_taken",
        "mobile already bind": "error_phone_taken",
        "telephone number error": "error_invalid_phone",
        "invalid phone number": "error_invalid_phone",
        "sms login is not enabled": "error_phone_auth_disabled",
        "telephone login is not enabled": "error_phone_auth_disabled",
        "failed to send code": "error_send_code_failed",
        "failed to send verification code": "error_send_code_failed",
        "failed to reset password": "error_reset_password_failed",
        "login failed": "error_login_failed",
        "registration failed": "error_register_failed",
        "authentication required": "error_auth_required",
        "not logged in": "error_auth_required",
        "authentication expired, please log in again": "error_auth_expired",
        "invalid access": "error_auth_expired",
        "请先登录": "error_auth_expired",
        "请先登陆": "error_auth_expired",
        "session verification temporarily unavailable. please try again": "error_auth_verification",
        "connection timed out": "error_timeout",
        "unable to connect to server": "error_connection",
        "server error, please try again later": "error_server",
        "too many requests": "error_rate_limited",
        "failed to fetch current subscriptions": "error_fetch_failed",
        "failed to fetch site config": "error_fetch_failed",
        "failed to fetch subscriptions": "error_fetch_failed",
        "failed to fetch payment methods": "error_fetch_failed",
        "failed to fetch ticket detail": "error_fetch_failed",
        "failed to fetch subscription config": "error_fetch_failed",
        "failed to calculate order": "error_order_failed",
        "failed to create order": "error_order_failed",
        "failed to checkout": "error_order_failed",
        "missing order number": "error_order_failed",
        "no checkout url in response": "error_checkout_url_missing",
        "failed to create ticket": "error_ticket_failed",
        "failed to create reply": "error_ticket_failed",
        "failed to close ticket": "error_ticket_failed",
        "failed to read ticket image": "ticket_image_read_failed",
        "unsupported ticket image format": "ticket_image_format_unsupported",
        "failed to convert ticket image": "ticket_image_conversion_failed",
        "ticket image exceeds maximum size": "ticket_image_too_large",
        "failed to upload ticket image": "ticket_image_upload_failed",
        "app update url is unavailable": "error_update_url_unavailable",
        "feature not enabled": "free_plan_claim_unavailable",
        "coupon does not exist": "coupon_invalid",
        "coupon not found": "coupon_invalid",
        "invalid coupon": "coupon_invalid",
        "balance payment method is unavailable": "balance_payment_unavailable",
        "store_plan_restricted": "store_plan_restricted",
        "store_plan_verification_required": "store_plan_verification_required",
        "store_plan_unavailable": "store_plan_unavailable",
        "store_catalog_incomplete": "store_catalog_incomplete",
        "system_proxy_requires_android_10": "system_proxy_requires_android_10",
        "system_proxy_unavailable_in_lockdown": "system_proxy_unavailable_in_lockdown",
        "success": "error_unknown"
    })

    readonly property var _trailingMarks: [".", "!", "?", ";", ":", "\u3002", "\uff01", "\uff1f", "\uff1b", "\uff1a"]

    readonly property var _planUnits: ({
        "day": "day", "days": "day", "日": "day", "天": "day",
        "week": "week", "weeks": "week", "周": "week", "週": "week",
        "month": "month", "months": "month", "月": "month",
        "year": "year", "years": "year", "年": "year",
        "hour": "hour", "hours": "hour", "小时": "hour", "小時": "hour",
        "minute": "minute", "minutes": "minute", "分钟": "minute", "分鐘": "minute"
    })

    Component.onCompleted: initializeLanguage()

    onCurrentLanguageChanged: {
        if (_languageInitialized && hasLanguagePreference)
            persistLanguagePreference(currentLanguage)
    }

    function _settingsFilePath() {
        if (typeof appInfo === "undefined" || !appInfo)
            return ""
        if (appInfo.settingsFilePath)
            return String(appInfo.settingsFilePath)
        const url = String(settingsFileLocation)
        return url.startsWith("file://") ? decodeURIComponent(url.substring(7)) : ""
    }

    // Texts only: a key such as "constructor" must not yield a member of the object's prototype.
    function _entry(table, key) {
        const text = table ? table[key] : undefined
        return typeof text === "string" ? text : ""
    }

    function t(key) {
        const name = (key === undefined || key === null) ? "" : String(key)
        // Reading currentLanguage here makes every binding that calls t() follow the language.
        const language = currentLanguage
        const tables = language === "zh" ? [zh, en]
                     : language === "zh-Hant" ? [zhHant, zh, en]
                     : [en]
        for (let i = 0; i < tables.length; ++i) {
            const text = _entry(tables[i], name)
            if (text !== "")
                return text
        }
        return name
    }

    function setLanguagePreference(code) {
        const language = normalizeLanguageCode(code) || "en"
        hasLanguagePreference = true
        currentLanguage = language
        persistLanguagePreference(language)
    }

    function isChineseLanguage(code) {
        const value = String(code || currentLanguage || "")
        return value === "zh" || value.startsWith("zh-")
    }

    function planDuration(quantity, rawUnitTime, language) {
        const count = Number(quantity)
        if (!isFinite(count) || count <= 0)
            return ""
        const rawUnit = (rawUnitTime === undefined || rawUnitTime === null) ? "" : String(rawUnitTime).trim()
        const unitWord = rawUnit.toLowerCase()
        const locale = String(language || currentLanguage || "en").replace(/_/g, "-").toLowerCase()
        let dictionary = en
        if (locale === "zh" || locale.startsWith("zh-"))
            dictionary = /^zh-(hant|tw|hk|mo)(?![a-z0-9_])/.test(locale) ? zhHant : zh
        if (unitWord === "nolimit")
            return _entry(dictionary, "plan_duration_unlimited") || _entry(en, "plan_duration_unlimited")
        const unit = _entry(_planUnits, unitWord)
        if (unit === "")
            return rawUnit === "" ? String(count) : String(count) + " " + rawUnit
        const key = "plan_duration_" + unit + (count === 1 ? "_one" : "_many")
        const text = _entry(dictionary, key) || _entry(en, key)
        return text.replace("%1", String(count))
    }

    function normalizeLanguageCode(code) {
        const value = (code === undefined || code === null) ? "" : String(code)
        for (let i = 0; i < supportedLanguages.length; ++i) {
            if (supportedLanguages[i].code === value)
                return value
        }
        return ""
    }

    function boolSettingValue(value) {
        return value === true || value === "true" || value === 1 || value === "1"
    }

    function systemLanguageCode() {
        const locale = Qt.locale()
        const name = (locale && locale.name) ? String(locale.name) : ""
        const code = name.replace("_", "-").toLowerCase()
        if (code.startsWith("zh")) {
            const traditional = ["tw", "hk", "mo", "hant"].some(part => code.indexOf(part) >= 0)
            return traditional ? "zh-Hant" : "zh"
        }
        return "en"
    }

    function initializeLanguage() {
        let language = normalizeLanguageCode(languageSettings.value("language", ""))
        let marker = boolSettingValue(languageSettings.value("languagePreferenceSaved", false))
        const legacyLanguage = normalizeLanguageCode(legacyLanguageSettings.value("language", ""))
        const legacyMarker = boolSettingValue(legacyLanguageSettings.value("languagePreferenceSaved", false))
        // A legacy choice is taken whole: its marker is never mixed with the main store's.
        if (language === "" && legacyLanguage !== "") {
            language = legacyLanguage
            marker = legacyMarker
        }
        // Old releases stored the language without the marker; only a stored Chinese choice can
        // have come from the user, a bare "en" may be the old implicit default.
        const preference = language !== "" && (marker || language !== "en")
        if (preference)
            hasLanguagePreference = true
        currentLanguage = preference ? language : systemLanguageCode()
        if (preference)
            persistLanguagePreference(currentLanguage)
        _languageInitialized = true
    }

    function persistLanguagePreference(code) {
        const language = normalizeLanguageCode(code) || "en"
        languageSettings.setValue("language", language)
        languageSettings.setValue("languagePreferenceSaved", true)
        languageSettings.sync()
    }

    function normalizedErrorPhrase(raw) {
        let text = (raw === undefined || raw === null) ? "" : String(raw)
        text = text.trim().toLowerCase().replace(/\s+/g, " ")
        while (text.length > 0 && _trailingMarks.indexOf(text.charAt(text.length - 1)) >= 0)
            text = text.substring(0, text.length - 1).trim()
        return text
    }

    function errorKey(raw) {
        if (!raw)
            return "error_unknown"
        const phrase = normalizedErrorPhrase(raw)
        if (phrase.startsWith("user telephone exist") || phrase.startsWith("user telephone not exist"))
            return "error_user_not_found"
        return _entry(errorPhrases, phrase)
    }

    function translateError(raw) {
        const key = errorKey(raw)
        return key !== "" ? t(key) : raw
    }
}
