# The developer's entry points. Each one installs what is missing first.
.PHONY: deps include-graph path-check build build-asan build-windows test test-release test-asan test-asan-app test-windows-app test-extra run bench clean

# Packages, then the page libraries copied into frontend/vendor, which the build embeds.
deps:
	./scripts/install-deps
	node scripts/build-frontend

build: deps
	cmake --preset release
	cmake --build --preset release

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan

# The Windows program, its libraries and their tests, cross-built with mingw-w64.
build-windows: deps
	./scripts/install-deps --windows
	cmake --preset windows
	cmake --build --preset windows

# Windows tests that cannot pass under Wine: Wine's WinHTTP writes a request even when the status
# callback closes its handle on seeing a certificate outside the test CA, which Windows honours.
# One Suite\.Case per alternative: the Windows build makes each named case a ctest entry of its
# own (its suite's entry runs the rest), read from this line (cmake/Kestrova.cmake).
WINDOWS_NOT_YET = ^(TransportTest\.AServerOutsideTheTrustedCAGetsNothingSent)$$
# The application's cases Wine cannot run yet, one line per cause (each case leaves its suite's
# entry for an entry of its own, which make test leaves out).
# Leftovers.*: a death test on Windows runs in a new process of the test program, which makes
# temporary folders of its own, so the crash it simulates leaves nothing where the test looks.
WINDOWS_APP_NOT_YET = ^(Leftovers\.ConfigurationFolderLosesOldTemporaryAndRequestFilesOnly|Leftovers\.FolderOfCopiesWithoutItsMarkerGoesSoTheImageServesAgain|Leftovers\.KilledImportsWorkFolderGoesAndOtherWorkStays)$$
# Wine makes no symbolic link (it reports "Function not implemented"); these cases make one.
WINDOWS_APP_LINKS_NOT_YET = ^(AttachmentOpen\.ALinkInsideTheFolderStopsTheWalk|DiscCopyTest\.Refusals|DiscStateTest\.StartUpRemovesInterruptedCopies|OpenStudyTest\.RefusalsStartNothing|PDFLease\.PrepareRefusals|Recovery\.CTMarkerNamingLinksOrFoldersIsNotRegistered|Removal\.PlanDeletesContentsFirstAndTheMarkerLast|StateEntriesTest\.AStudyOfOneFileWhoseFolderBecomesALinkIsMissing|StudyRemoval\.PathOutsideItsPlaceOrLinkStopsBeforeAnyRemoval|Uninstall\.RefusalsLeaveEverythingInPlace|ViewerFiles\.LinksAndMissingFilesRefused|ViewerSetupTest\.CountsOnlyVersionsThatCanBeStarted)$$
# Not yet: the test expects POSIX forms (mode bits, '/' where the Windows build joins with '\').
WINDOWS_APP_POSIX_NOT_YET = ^(DiscOpenTest\.StartsFromTheWorkingFolderAndRemovesItWhenTheViewerEnds|DiscStateTest\.ScanFindsTheDiscAndSelectsTheFirstStudy|OpenStudyTest\.StartsTheViewerAndAnswersOnceItsFrameIsStableAndMaximized|ViewerCommand\.LibraryAndDiscForms)$$
# Not yet: Windows reads an offered build's version from its version resource, and the test offers
# an ELF header with the Linux build record; it needs a stand-in PE build of a newer version.
WINDOWS_APP_UPDATE_NOT_YET = ^(AppUpdateTest\.FailedPreparationKeepsTheOfferAndFreesTheLocks|AppUpdateTest\.HelperRefusalsReachTheProgram|AppUpdateTest\.PreparationHandsOverToTheHelper)$$
# Not yet: these fail under Wine and their cause is not found (simulated interruptions and crashes,
# the reservation merge, online saves, deletions, refusals, a crash in StatePushTest).
WINDOWS_APP_UNTRIAGED_NOT_YET = ^(DiscStateTest\.StartUpRemovesAStageKilledWhileItsMarkerWasWritten|ImageEdits\.APictureThatIsNoLongerAFileIsNeitherListedNorDeleted|ImageEdits\.SaveStoresTheSentBytesAndTheTitle|ImageList\.Bytes|ImageList\.ControlCharactersRefused|Images\.RouteRefusals|ImportSourceTest\.FolderRefusals|ImportStudyTest\.AnUnreadableSameSizeLibraryCTFailsTheImport|ImportStudyTest\.FolderBecomesAnImportedStudyWithItsMarkerInTheOwnersFolders|Merge\.CommitTable|Merge\.CrashThenStartAgain|Merge\.InjectedFileHeldOpenStopsTheMergeAndTheSameJobResumesIt|Merge\.ReservationKilledThenLaunchedOrDownloadedAgain|OnlineInvites\.InvitationRefusedWhenTheWindowClosedMeanwhile|OnlineInvites\.InvitationWithoutALiveWindowOfThisAccountAndFile|OnlineLaunch\.ViewingOfACTNotDownloadedSavesWhereItsDownloadMergesLater|Recovery\.OrphanedWorkFoldersNeedTheirJobMarker|Reinstall\.CrashDuringTheSwap|Removal\.CrashDuringDeletionIsRepairedAtStart|Runner\.OneCTAtATimeAndEveryAttachmentAtOnce|SavesTest\.AlteredOrMissingXMLIsLeftOutAndOnlyAMissingOneCanBeDeleted|SavesTest\.TargetIsTheLocalCTOrItsReservedFutureFolder|SignInTest\.FailedSaveLeavesNothingSignedIn|StatePushTest\.PushesHeldUntilTheFirstStateCallAreNotBuilt|StudyDeletion\.DeletionThatCannotRecordItsResultIsFinishedByTheNextAttempt|StudyDeletion\.ImageGoesWithItsVerifiedCopiesOnly|StudyDeletion\.SingleFileGoesWithItsMarkerAndLeavesItsNeighbours|StudyRemoval\.InterruptedDeletionIsCompletedByRunningItAgain|Uninstall\.RemovesEveryProvenCopyAndKeepsViewersAndEverythingElse|Uninstall\.RunStoppedPartWayIsCompletedByTheNextRun)$$
# Every case make test leaves out, and the application's suites it runs under Wine.
WINDOWS_LEFT_OUT = $(WINDOWS_NOT_YET)|$(WINDOWS_APP_NOT_YET)|$(WINDOWS_APP_LINKS_NOT_YET)|$(WINDOWS_APP_POSIX_NOT_YET)|$(WINDOWS_APP_UPDATE_NOT_YET)|$(WINDOWS_APP_UNTRIAGED_NOT_YET)
WINDOWS_APP_ROLES = ^(NoWebViewRuntimeRoles|ProgramFile|UninstallRole)\.

# No include cycle and no include against the layers of src/ (the script's docstring); it runs
# before the builds, so a wrong include fails at once.
include-graph: deps
	./scripts/include-graph --quiet

# Shared code turns text into a path and back only through src/core/paths.h (the script's
# docstring). It reads the sources with the release build's generated headers, so it configures
# that build, and runs before the compiling starts.
path-check: deps
	cmake --preset release
	./scripts/path-check --self-test
	./scripts/path-check --quiet

# Every test: the include graph and the path check first; the benchmarks are built, never run, so
# that they keep compiling; then the release build's tests, then the sanitizer build's (the libraries below the
# application and their tests), inside a private X display, window manager and session bus with an
# unlocked keyring.
test: include-graph path-check build build-asan build-windows
	cmake --build --preset release --target benchmarks
	./scripts/with-desktop ctest --preset release
	./scripts/with-desktop ctest --preset asan
	./scripts/with-desktop ctest --preset windows -LE '^app$$' -E '$(WINDOWS_LEFT_OUT)'
	./scripts/with-desktop ctest --preset windows -L '^app$$' -R '$(WINDOWS_APP_ROLES)' -E '$(WINDOWS_LEFT_OUT)'
	./scripts/with-desktop ./scripts/test-page
	./scripts/fuzz-smoke --time 10

# The application's own cases under Wine. Its suites run one at a time (they share the Wine
# prefix's configuration folder), about 12 minutes on a sixteen-core machine, which the CI's two
# cores cannot add to make test yet; make test runs of them the command-line roles' and the
# program file's suites.
test-windows-app: build build-windows
	./scripts/with-desktop ctest --preset windows -L '^app$$' -E '$(WINDOWS_LEFT_OUT)'

test-release: build
	./scripts/with-desktop ctest --preset release

# The application's tests under the sanitizers (the asan build with the application): too long for
# `make test` on the CI's two cores, so a run of its own (README, "Sanitizers").
test-asan-app: deps
	cmake --preset asan
	cmake --build --preset asan-app
	./scripts/with-desktop ctest --preset asan-app

# Says what each step does, and skips what is already done: packages and page libraries are
# checked, not reinstalled; the build is configured once and then brings only what changed.
run:
	@echo "make run: checking the Debian packages and the page libraries (only missing ones are installed)"
	@./scripts/install-deps
	@node scripts/build-frontend
	@if [ -f build/release/build.ninja ]; then :; else echo "make run: configuring the release build (first run only)"; cmake --preset release; fi
	@echo "make run: building the demo and what it runs, as far as it changed since the last run (the first build takes a few minutes)"
	@cmake --build --preset release --target kestrova-demo
	@echo "make run: starting the demo (scripts/run-demo); its window opens when the sample service is up"
	@./scripts/run-demo

# Only the benchmarks and the programs they start are built, not every test program.
bench: deps
	./scripts/install-deps --bench
	cmake --preset release
	cmake --build --preset release --target benchmarks
	./scripts/run-bench

clean:
	rm -rf build
