# The long tests' costs (seconds, as measured on 8 cores): ctest starts the costly ones first when it has no
# timings of its own yet (a fresh build, as CI's), so that none of them starts last and stretches the run.
# A name that no longer exists is ignored; keep the list to the tests that take more than a few seconds.
foreach(cost_entry
    "Acceptance.Model12PrintsARipJobDrivenFromTheRemotePanel=110"
    "FirstJobWired.Model12BidirectionalPictureAndTimeline=50"
    "TestPrintsWired.Model12PicturesFeedAndAbortedSeries=45"
    "Model12/FaultTable.RaisesStopsAndStartsAgain/ServoDrives=90"
    "KillCampaign.Model12SurvivesKillsWhilePrinting=90"
    "Model12/FaultTable.RaisesStopsAndStartsAgain/SensorAndMotionBoards=87"
    "Model12/FaultTable.RaisesStopsAndStartsAgain/SafetyAndWasher=67"
    "PrintRoad.Smoke=40"
    "Model12/FaultTable.RaisesStopsAndStartsAgain/IoAndHeaterBoards=60"
    "MachineBrowser.ScriptPagesShowTheDocumentsValues=30"
    "MonitorPages.BrowserFillsTheCellsFromTheTwins=28"
    "JobMotionWired.Model12StartSequence=25"
    "FlashToolTest.EveryResultTheToolCanGive=25"
    "MovingRollWired.FollowsTheBeltBehindTheGateway=23"
    "KilledWriter.FilesReadAsWholeRecordsAndIndexesNameTheirRecords=22"
    "Orufw64Panel.WindowedPanelShowsAndAClickReachesItsButton=22"
    "BeltModels/BeltMachineWired.BuildsStartsAndFollowsThePrintPhases/Model12=20"
    "MachineWiredModel8.StartsUpWipesAndMovesX=18"
    "TestPrintsSim.GeneralPrints=18"
    "Models10_11_14/Model10Wired.StartsLearnsTheRollsAndFeeds/Gateway=17"
    "Models10_11_14/Model10Wired.StartsLearnsTheRollsAndFeeds/DirectCan=17"
    "BeltModels/BeltMachineWired.BuildsStartsAndFollowsThePrintPhases/Model13Wide=17"
    "BeltModels/BeltMachineWired.BuildsStartsAndFollowsThePrintPhases/Model13Narrow=16"
    "TestPrintsSim.HeadPrints=16"
    "Text.Utf8DecodingMatchesReference=16"
    "CleaningPage.CleaningStrengthsAndTheQuestionWithoutSelection=16"
    "HeadsStartUp.BootCheckTable=14"
    "SocketSend.EveryByteArrivesInOrder=14"
    "RipStatusControl.SessionsAreCappedAndEndWithTheStop=13"
    "HeadsStartUp.PackageUpdateOfAPhysicalControllerGivesUpAfterThreeAttempts=13"
    "LegacyMotionPlc.SequencesAnswerEachPlcBehaviour=13"
    "MachineBrowser.PagesLoadWithoutScriptErrors=12"
    "TestPrintsSim.AlignmentPrints=12"
    "x86_data_files=12")
  string(REGEX MATCH "^(.*)=([0-9]+)$" cost_match "${cost_entry}")
  set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES COST ${CMAKE_MATCH_2})
endforeach()
