# Message catalog, en-US. One message per line: "id = text"; "{ $name }" is filled from an
# argument, and every message may use { $app } and { $vendor } without the caller passing them.
# A locale file in the configuration folder may override any subset of these ids.

# Sync / actions ---------------------------------------------------------------
sync-cancelled = Sync cancelled.
login-cancelled = Sign-in cancelled.
login-failure = Sign-in failed: { $error }
sync-failure = Sync failed: { $error }
sync-partial = Sync finished, but { $count } agent(s) did not update: { $hosts }. Open Status for the reason.
sync-elevation-required = Synced everywhere except { $hosts } — its connector list is written by an administrator. Press Update as administrator to finish.
login-config-foreign-owner = The configuration folder { $path } was created by another Windows account ({ $owner }). Repair it as administrator, or delete the folder and sign in again.
config-dir-repair-started = Repairing the configuration folder — approve the Windows prompt.
config-dir-repaired = Configuration folder { $path } now belongs to this account.
config-dir-repair-failed = Could not repair the configuration folder: { $error }
sync-no-credentials = Sync failed: not signed in. Sign in to this gateway, then try again.
sync-gateway-unauthorized = Sync failed: { $gateway } rejected a freshly issued credential (HTTP { $status } from { $endpoint }). Your access may have been revoked — sign in again, or ask an administrator to check your account.
sync-ostrel-too-old = Sync failed: this ostrel is { $local } but the gateway requires { $required } or newer. Updating now — the app will restart.
gateway-set-empty = Enter a gateway URL.
gateway-set-failure = Could not save the gateway: { $error }
gateway-set-cancelled = Gateway not saved — cancelled.
gateway-saving = Saving gateway { $url }…
gateway-saved = Gateway saved.

# Sign-in ----------------------------------------------------------------------
login-pat-empty = Enter a personal access token.
login-saving = Signing in…
login-pull-manifest = Signed in — fetching your plugins…
logout-running = Signing out…
purge-running = Removing everything the ostrel installed on this computer…
purge-success = Removed everything. The ostrel is back to a fresh install.
purge-failure = Remove everything failed: { $error }
disconnect-running = Disconnecting this computer…
disconnect-success = This computer is disconnected. Your sign-in and settings were kept.
disconnect-failure = Disconnect failed: { $error }
removal-incomplete = Cleanup finished with items that could not be removed: { $error }
logout-success = Signed out
logout-failure = Could not sign out: { $error }
session-rejected = { $gateway } rejected this ostrel's credentials ({ $reason }). Sign in again to resume.
validate-result = { $checks } checks · { $failed } failed · { $warned } warnings
validate-running = Re-checking…

# Tray -------------------------------------------------------------------------
tray-sync-now = Sync now
tray-drive-off = Drive: off
tray-drive-synced = Drive: synced
tray-drive-pending = Drive: syncing
tray-drive-conflicts = Drive: conflicts to review
tray-drive-error = Drive: sync failing
tray-editing-count = { $line } · { $count } editing
drive-conflict-title = Drive conflict
drive-conflict-body = { $path } changed in two places; your edit was kept as { $sibling }.
drive-editor-title = Someone is editing
drive-editor-body = { $count } editing documents in your Drive folder.
drive-shared-title = A document was shared with you
drive-shared-body = { $from } shared { $document } with you ({ $level }).
drive-proposal-title = A change was proposed
drive-proposal-body = { $from } proposed a change to { $document }.
tray-syncing = Syncing…
tray-validate = Re-check
tray-check-updates = Check for updates
tray-update-check-failed = Update check failed — retry
tray-update-to = Update to v{ $version }
tray-update-downloading = Downloading v{ $version }… { $percent }%
tray-update-installing = Installing v{ $version }…
tray-restart-update = Restart to finish updating
tray-disconnect = Disconnect this computer…
tray-purge = Reset Ostrel completely…
tray-remove-application = Remove Ostrel application…
tray-open-settings = Show settings window
tray-open-config = Open config folder
tray-autostart = Start at login
tray-sign-out = Sign out
tray-quit = Quit
